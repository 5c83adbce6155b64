// The presence command through a real hub: what the desk learns from its
// windows' use reports.
#include "server/presence.h"

#include "server/control_fixture_test.h"

namespace quillmoor::server {
namespace {

using testing::FakeWs;
using testing::Fixture;

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { desk_ = InstallPresenceCommand(*fx_.hub, &clock_); }
  void TearDown() override { UninstallPresenceCommand(*fx_.hub); }

  // Connects a window and waits for its hello.
  std::shared_ptr<FakeWs> connect(WindowInfo info = {}) {
    auto ws = fx_.Connect(std::move(info));
    ws->Frame(0);
    return ws;
  }

  // Sends the frame and waits until the window's reader has handled it.
  void send(FakeWs& ws, const std::string& frame) {
    size_t before = ws.Count();
    ws.Peer(frame);
    ws.Peer(R"({"cmd":"testEcho","text":"after"})");
    for (size_t i = before;; ++i) {
      std::string f = ws.Frame(i);
      ASSERT_NE(f, "<no frame>");
      if (f.find("\"after\"") != std::string::npos) break;
    }
  }

  static constexpr const char* kUsed = R"({"cmd":"presence","kind":"used"})";

  base::FakeClock clock_;
  Fixture fx_;
  std::shared_ptr<DeskPresence> desk_;
};

TEST_F(PresenceTest, AReportCountsForTwoMinutes) {
  auto ws = connect();
  EXPECT_FALSE(desk_->WindowUsed());
  send(*ws, kUsed);
  EXPECT_TRUE(desk_->WindowUsed());
  clock_.Advance(std::chrono::seconds(119));
  EXPECT_TRUE(desk_->WindowUsed());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(desk_->WindowUsed());
  // A later report counts from its own time.
  send(*ws, kUsed);
  EXPECT_TRUE(desk_->WindowUsed());
}

TEST_F(PresenceTest, AnyOtherKindForgetsTheWindowsReport) {
  auto a = connect();
  auto b = connect();
  send(*a, kUsed);
  send(*b, kUsed);
  send(*a, R"({"cmd":"presence","kind":"away"})");
  EXPECT_TRUE(desk_->WindowUsed()) << "the other window's report stands";
  send(*b, R"({"cmd":"presence"})");
  EXPECT_FALSE(desk_->WindowUsed());
}

TEST_F(PresenceTest, RelayWindowsAreNotTheDesk) {
  auto relay = connect({.kind = WindowKind::Relay("phone", "full"), .origin = ""});
  send(*relay, kUsed);
  EXPECT_FALSE(desk_->WindowUsed());
}

TEST_F(PresenceTest, AReportGoesWithItsWindowsConnection) {
  auto ws = connect();
  send(*ws, kUsed);
  ASSERT_TRUE(desk_->WindowUsed());
  std::shared_ptr<ControlClient> client = fx_.Client(0);
  ASSERT_NE(client, nullptr);
  // A frame over the size limit ends the connection.
  ws->Peer(std::string(ControlHub::kMaxMessage + 1, 'x'));
  // The frame is judged and the window let go on its own sequence.
  for (int i = 0; i < 2000 && (!client->gone() || desk_->WindowUsed()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(client->gone());
  EXPECT_FALSE(desk_->WindowUsed());
}

}  // namespace
}  // namespace quillmoor::server
