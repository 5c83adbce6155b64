// The remote manager over a relay whose multiplexer is xtaci/smux: what a
// reload keeps and what it replaces, the Try again button, the status when
// turned off, and the client it gives.
#include "remote/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "remote/tunnel_relay_test.h"

namespace quillmoor::remote {
namespace {

using namespace std::chrono_literals;

// Joins a real manager to a TunnelRelay whose State counts connections, so a test can tell a kept
// tunnel from a redialled one. A test changes cfg through Set and then calls Reload, because the
// manager learns the new value through load.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(relay.ok()); }

  std::unique_ptr<Manager> Make() {
    Manager::Options o;
    o.version = "v1";
    o.pool = &pool;
    // Accepts and drops streams until Accept gives a false value; these tests look at the tunnel's
    // state, not at what it carries.
    o.serve = [](Listener& l) {
      while (l.Accept()) {
      }
      return base::Status();
    };
    o.changed = [this] { ++changes; };
    // Copies cfg under mu, the lock Set takes, so a load on another thread never sees a
    // half-written value.
    o.load = [this]() -> base::Result<std::optional<Config>> {
      std::lock_guard lk(mu);
      return cfg;
    };
    return std::make_unique<Manager>(std::move(o));
  }
  void Set(std::optional<Config> c) {
    std::lock_guard lk(mu);
    cfg = std::move(c);
  }
  // Polls for up to 2000 rounds of 10 ms, about 20 seconds, and returns the last state instead of
  // failing, so the caller's comparison prints the state it got stuck in.
  static std::string WaitState(Manager& m, const std::string& want) {
    for (int i = 0; i < 2000 && m.Status().first.State != want; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return m.Status().first.State;
  }

  TunnelRelay relay;
  net::IoPool pool{2};
  std::mutex mu;
  std::optional<Config> cfg;
  std::atomic<int> changes{0};
};

TEST_F(ManagerTest, ARenameKeepsTheTunnelAndATokenChangeReplacesIt) {
  Config c{.Relay = relay.URL(), .HostID = "h1", .AccountID = "a1", .Token = "qmh_1",
           .Name = "desk"};
  Set(c);
  auto m = Make();
  ASSERT_TRUE(m->Reload().has_value());
  ASSERT_EQ(WaitState(*m, "connected"), "connected");

  c.Name = "studio";
  Set(c);
  // Taken once the tunnel is up, so that the changes reported while connecting are not counted
  // against the rename.
  const int before = changes;
  ASSERT_TRUE(m->Reload().has_value());
  EXPECT_EQ(m->Status().first.Name, "studio");
  EXPECT_EQ(m->Status().first.State, "connected");
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(relay.State().value("connects", 0), 1);

  c.Token = "qmh_2";
  Set(c);
  ASSERT_TRUE(m->Reload().has_value());
  ASSERT_EQ(WaitState(*m, "connected"), "connected");
  // A state of connected alone would not tell the new tunnel from the old one, so the relay must
  // also show a second connection carrying the new token.
  EXPECT_TRUE(relay.WaitState([](const base::Json& j) {
    return j.value("connects", 0) == 2 && j.value("auth", "") == "Bearer qmh_2";
  }));
  auto client = m->Client();
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->Token, "qmh_2");
  m->Close();
  EXPECT_TRUE(m->Reload().has_value());  // a closed manager does nothing
}

TEST_F(ManagerTest, StatusAndReconnectWithoutATunnel) {
  auto m = Make();
  ASSERT_TRUE(m->Reload().has_value());
  EXPECT_FALSE(m->Status().second);
  auto none = m->Reconnect();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), kNotEnabled);
  EXPECT_FALSE(m->Client().has_value());

  // With an enrolment on record but turned off, Status still fills in the relay and the name, and
  // Reconnect fails with another text than it does with no enrolment.
  Set(Config{.Relay = relay.URL(), .HostID = "h1", .AccountID = "a1", .Token = "qmh_1",
             .Name = "desk", .Disabled = true});
  ASSERT_TRUE(m->Reload().has_value());
  auto [st, enrolled] = m->Status();
  EXPECT_TRUE(enrolled);
  EXPECT_EQ(st.State, "disabled");
  EXPECT_EQ(st.Relay, relay.URL());
  EXPECT_EQ(st.Name, "desk");
  auto off = m->Reconnect();
  ASSERT_FALSE(off.has_value());
  EXPECT_NE(off.error().Text().find("turned off on this machine"), std::string::npos);
  EXPECT_TRUE(m->Client().has_value());  // a turned-off enrolment still gives a client
  EXPECT_EQ(relay.State().value("connects", 0), 0);
}

TEST_F(ManagerTest, ReconnectWhileWaitingTriesAtOnce) {
  // Two refusals are queued, so the first two attempts get a 503 and the third can succeed.
  ASSERT_TRUE(relay.Control("/refuse?status=503&body=busy"));
  ASSERT_TRUE(relay.Control("/refuse?status=503&body=busy"));
  Set(Config{.Relay = relay.URL(), .HostID = "h1", .AccountID = "a1", .Token = "qmh_1"});
  auto m = Make();
  ASSERT_TRUE(m->Reload().has_value());
  // Waiting for both refused attempts makes sure that Reconnect's own dial is the third.
  ASSERT_TRUE(relay.WaitState([](const base::Json& j) { return j.value("connects", 0) == 2; }));
  ASSERT_EQ(WaitState(*m, "error"), "error");
  ASSERT_TRUE(m->Reconnect().has_value());
  EXPECT_EQ(WaitState(*m, "connected"), "connected");
  ASSERT_TRUE(m->Reconnect().has_value());  // connected: nothing to do
  // Two refused attempts and a good one make 3; a fourth would mean that Reconnect redialled a
  // working tunnel.
  EXPECT_EQ(relay.State().value("connects", 0), 3);
}

}  // namespace
}  // namespace quillmoor::remote
