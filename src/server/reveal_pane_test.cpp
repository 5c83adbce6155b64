// revealPane against a real workspace: the window names a pane in a tab that
// is not on show, and the workspace brings that tab forward with the pane
// focused.
#include "server/reveal_pane.h"

#include "server/control_fixture_test.h"
#include "workspace/test_fixture.h"

namespace quillmoor::server {
namespace {

using testing::FakeWs;

class RevealPaneTest : public workspace::fixture::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    make();
    loop_ = std::make_unique<Loop>();
    ControlHooks hooks;
    hooks.hello = [](ControlClient&) { return std::string(R"({"type":"hello"})"); };
    hooks.log_dir = state_.root();
    hooks.print = [](std::string_view) {};
    hub_ = std::make_unique<ControlHub>(*loop_, std::move(hooks));
    hub_->AddCommands(testing::TestCommands());
    InstallRevealPaneCommand(*hub_, [this](const std::string& id) {
      if (ws_->Pane(id) == nullptr) return false;
      ws_->RevealPane(id);
      return true;
    });
    window_ = std::make_shared<FakeWs>();
    net::Request req;
    hub_->Accept(window_, req, {});
    window_->Frame(0);  // the hello
  }

  void TearDown() override {
    UninstallRevealPaneCommand(*hub_);
    loop_->Close();
    loop_->Wait();
    hub_->Close();
    WorkspaceTest::TearDown();
  }

  template <class T>
  T onLoop(std::function<T()> fn) {
    return *loop_->Ask<T>(std::move(fn));
  }

  // Sends the frame and waits until the loop has run everything queued
  // before the answer to a later ask.
  void send(const std::string& frame) {
    window_->Peer(frame);
    // The reader posts the command to the loop before it reads the next
    // frame; a round trip through the window makes sure it has.
    window_->Peer(R"({"cmd":"testEcho","text":"after"})");
    for (size_t i = 1;; ++i) {
      std::string f = window_->Frame(i);
      ASSERT_NE(f, "<no frame>");
      if (f.find("\"after\"") != std::string::npos) break;
    }
    onLoop<bool>([] { return true; });
  }

  std::pair<std::string, std::string> shown() {
    return onLoop<std::pair<std::string, std::string>>([this] {
      workspace::Tab* t = ws_->CurrentTab();
      return t ? std::pair{t->ID, t->Focus} : std::pair<std::string, std::string>{};
    });
  }

  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ControlHub> hub_;
  std::shared_ptr<FakeWs> window_;
};

TEST_F(RevealPaneTest, BringsTheTabHoldingThePaneForwardWithThePaneFocused) {
  // Tab one with two panes; tab two on show.
  auto [one, first, second, two] =
      onLoop<std::tuple<std::string, std::string, std::string, std::string>>([this] {
        workspace::Tab* a = ws_->NewTabWith(session::KindShell, "", "", "", "");
        std::string p1 = a->Focus;
        ws_->SplitPane(layout::Dir::kRow, session::KindShell);
        std::string p2 = ws_->CurrentTab()->Focus;
        workspace::Tab* b = ws_->NewTabWith(session::KindShell, "", "", "", "");
        return std::tuple{a->ID, p1, p2, b->ID};
      });
  ASSERT_NE(first, second);
  ASSERT_EQ(shown().first, two);

  send(R"({"cmd":"revealPane","id":")" + first + R"(","node":")" + one + R"("})");
  EXPECT_EQ(shown(), std::pair(one, first));

  // A pane that is gone, and an empty id, leave the window as it is.
  for (const std::string& frame : {R"({"cmd":"revealPane","id":"gone","node":")" + two + R"("})",
                                   std::string(R"({"cmd":"revealPane"})")}) {
    send(frame);
    EXPECT_EQ(shown(), std::pair(one, first)) << frame;
  }
}

}  // namespace
}  // namespace quillmoor::server
