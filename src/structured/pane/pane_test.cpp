#include "structured/pane/pane.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "base/lookpath.h"
#include "base/utf8.h"

namespace quillmoor::structured {
namespace {

constexpr auto kPatience = std::chrono::seconds(90);

// Counts the watcher's change calls and waits on a condition of the pane.
class Changes {
 public:
  std::function<void()> Callback() {
    return [this] {
      {
        std::lock_guard lk(mu_);
        ++n_;
      }
      cv_.notify_all();
    };
  }
  // Waits until pred holds; pred is checked after each change.
  bool WaitUntil(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] {
      lk.unlock();
      const bool ok = pred();
      lk.lock();
      return ok;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

PaneStart agentPane(const std::string& scenario, std::string prompt = "") {
  PaneStart s;
  s.Pane = "p1";
  s.Spec.ID = "test-agent";
  s.Spec.Runner = "acp";
  s.Cwd = "/tmp";
  s.Prompt = std::move(prompt);
  auto node = base::LookPath("node");
  EXPECT_TRUE(node.has_value());
  s.Command = Command{node ? *node : "", {std::string(QM_ACP_PEERS) + "/agent.mjs", scenario}, {}};
  return s;
}

TEST(StructuredPaneTest, StatusFollowsTheAgentAndTheCardIsAnsweredFromTheWindow) {
  Changes changes;
  auto p = StartPane(agentPane("permission", "go"), changes.Callback());
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto& rt = **p;
  EXPECT_EQ(rt.Transport(), "structured");
  EXPECT_TRUE(rt.Caps().Structured);
  ASSERT_TRUE(changes.WaitUntil([&] { return rt.Status().first == session::Status::kWaiting; }));
  EXPECT_EQ(rt.Status().second, "touch p1");
  EXPECT_EQ(rt.Activity(), "waiting");
  EXPECT_EQ(rt.Waiting().ToolInput, R"({"command":"touch p1","description":"execute: touch p1"})");
  const auto options = rt.PermissionOptions("");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].ID, "allow");
  auto card = rt.PendingPermission();
  ASSERT_TRUE(card.has_value());
  // The window's answer check: the card as seen, once.
  const server::PermissionAnswerRequest answer{"r1", "p1", card->Seq, card->RequestID, "allow"};
  EXPECT_EQ(server::answerPermission(&rt, answer, {}), "");
  ASSERT_TRUE(changes.WaitUntil([&] {
    auto r = rt.LastReply();
    return r && r->Text == "selected allow" && rt.Status().first == session::Status::kIdle;
  }));
  EXPECT_EQ(server::answerPermission(&rt, answer, {}), "That pane is not waiting for an answer");
  EXPECT_EQ(rt.AnswerPermission(card->Seq, card->RequestID, "allow").error().Text(),
            "structured: no such open permission request");
  EXPECT_TRUE(rt.Close().has_value());
  EXPECT_EQ(rt.Status().first, session::Status::kExited);
  EXPECT_EQ(rt.Alive(), false);
  EXPECT_EQ(rt.Failed()->second, false);  // closed, not failed
}

TEST(StructuredPaneTest, ACrashedAgentIsAFailedExitedPane) {
  Changes changes;
  auto p = StartPane(agentPane("crash", "boom"), changes.Callback());
  ASSERT_TRUE(p.has_value());
  auto& rt = **p;
  ASSERT_TRUE(changes.WaitUntil([&] { return rt.Alive() == false; }));
  EXPECT_EQ(rt.Activity(), "failed");
  EXPECT_EQ(rt.Failed()->first, "the agent exited: fatal: the model exploded");
  EXPECT_EQ(rt.Wake("again").error().Text(), "structured: the agent is not running");
  EXPECT_TRUE(rt.Close().has_value());
}

// The workspace's factory: the pane's folder checked first, the installed
// command used, the earlier sessions' entries shown before this one's, and
// every change told through the start's OnChange.
TEST(StructuredPaneTest, TheFactoryStartsThePaneTheWorkspaceAsksFor) {
  PaneFactory factory;
  Changes changes;
  auto node = base::LookPath("node");
  ASSERT_TRUE(node.has_value());
  workspace::PaneRuntimeStart start;
  start.Pane = "p1";
  start.Spec.ID = "test-agent";
  start.Spec.Name = "Test agent";
  start.Spec.Runner = "acp";
  start.Cwd = "/nowhere/at/all";
  start.Prompt = "hello";
  start.Command = workspace::StructuredCommand{*node, {std::string(QM_ACP_PEERS) + "/agent.mjs", "updates"}};
  start.OnChange = changes.Callback();
  session::transcript::Entry earlier;
  earlier.ID = "r0-u1";
  earlier.Kind = "prompt";
  earlier.Text = "before";
  start.Prior = {earlier};

  auto missing = factory.Start(start);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().rfind("the directory this pane works in, /nowhere/at/all, is not "
                                         "there: ",
                                         0),
            0u)
      << missing.error().Text();
  EXPECT_TRUE(missing.error().Text().ends_with(". Put it back and restart the pane, or close it"));

  start.Cwd = "/tmp";
  auto made = factory.Start(start);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  auto rt = std::dynamic_pointer_cast<StructuredPaneRuntime>(*made);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(changes.WaitUntil([&] {
    auto r = rt->LastReply();
    return r && r->Text == "you said: hello" && rt->Status().first == session::Status::kIdle;
  }));
  const auto view = rt->View();
  ASSERT_GE(view.Entries.size(), 2u);
  EXPECT_EQ(view.Entries[0].ID, "r0-u1");
  EXPECT_EQ(view.Entries[1].Kind, "prompt");
  EXPECT_EQ(view.Entries[1].Text, "hello");
  EXPECT_EQ(rt->PriorEntries().size(), 1u);
  EXPECT_EQ(rt->SessionEntries().front().Text, "hello");
  EXPECT_TRUE(rt->Close().has_value());
}

TEST(StructuredPaneTest, SetupText) {
  const std::string hint(300, 'h');
  const struct {
    structured::Setup setup;
    std::string want;
  } cases[] = {
      {{"login", "", {{"key", "API key", "", ""}, {"oauth", "Browser", "", ""}}, "Run `x login`."},
       "Sign in to my agent with its own tool (API key, Browser). Run `x login`. Quillmoor does "
       "not sign in for you. Then start the pane again."},
      {{"install", "x was not found on PATH", {}, "npm i x"},
       "x was not found on PATH. npm i x Then start the pane again."},
      {{"node", "Node is too old", {}, "Install Node 20."}, "Node is too old Install Node 20."},
  };
  for (const auto& c : cases) EXPECT_EQ(setupText("my\n  agent", c.setup), c.want);
  const std::string t = setupText("a", {"login", "", {}, hint});
  EXPECT_LE(base::utf8::RuneCount(t), 200u);
  EXPECT_TRUE(t.ends_with("Quillmoor does not sign in for you. Then start the pane again."));
}

}  // namespace
}  // namespace quillmoor::structured
