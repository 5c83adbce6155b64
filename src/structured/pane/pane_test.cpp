/*
 * Runs structured panes end to end against a scripted agent that node executes, where a scenario
 * name picks how the agent behaves. A test starts a pane through StartPane or PaneFactory and
 * hands it a Changes callback. It then blocks in WaitUntil until the pane's visible state matches,
 * because the agent answers asynchronously, and after that asserts on status, entries and
 * refusals. The restore test chains three panes over one journal folder, so its blocks depend on
 * their order. The last test checks the wording of setupText and starts no process.
 */
#include "structured/pane/pane.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>

#include "base/lookpath.h"
#include "base/utf8.h"

namespace quillmoor::structured {
namespace {

// An upper bound for a hung agent, not a delay: WaitUntil returns as soon as its condition holds,
// so a passing run doesn't wait this long.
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
    // The mutex is released while pred runs, because pred calls into the pane and the pane's
    // threads take this same mutex in Callback. It is locked again before returning, as wait_for
    // requires. On timeout the result is pred's value at that last check.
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

// Giving an explicit Command skips the manifest lookup. This helper returns a value, so gtest's
// ASSERT macros can't be used in it; without node the EXPECT records the failure and the start
// goes on with an empty path.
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

// The "permission" scenario stops its turn on an ask, so the pane stays waiting until the test
// answers, and the reply text proves which option reached the agent.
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
  // Both halves are needed: the reply text can be visible before the turn has ended, and the idle
  // status alone would not show that the choice arrived.
  ASSERT_TRUE(changes.WaitUntil([&] {
    auto r = rt.LastReply();
    return r && r->Text == "selected allow" && rt.Status().first == session::Status::kIdle;
  }));
  // Repeating the same answer is refused at two levels: the window's check sees that the pane no
  // longer waits, and the runtime has already removed the ask, so its seq and id match nothing.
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
  // The part after the prefix is what the agent wrote to its error stream, carried into the
  // failure text by exitText.
  EXPECT_EQ(rt.Failed()->first, "the agent exited: fatal: the model exploded");
  EXPECT_EQ(rt.Wake("again").error().Text(), "structured: the agent is not running");
  // Closing must still succeed when the agent has already gone by itself.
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

  // The same start is used twice, first with a folder that doesn't exist and then with a real one,
  // so the folder alone explains the different results.
  auto missing = factory.Start(start);
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 is a prefix test. The start and the end of the message are compared
  // separately because the system's own error text stands between them.
  EXPECT_EQ(missing.error().Text().rfind("the directory this pane works in, /nowhere/at/all, is not "
                                         "there: ",
                                         0),
            0u)
      << missing.error().Text();
  EXPECT_TRUE(missing.error().Text().ends_with(". Put it back and restart the pane, or close it"));

  start.Cwd = "/tmp";
  auto made = factory.Start(start);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // The factory hands back the workspace's interface; the cast reaches the structured calls used
  // below, such as View and SessionEntries.
  auto rt = std::dynamic_pointer_cast<StructuredPaneRuntime>(*made);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(changes.WaitUntil([&] {
    auto r = rt->LastReply();
    return r && r->Text == "you said: hello" && rt->Status().first == session::Status::kIdle;
  }));
  const auto view = rt->View();
  // At least two, not exactly two: the earlier entry and this prompt come first, and the reply
  // adds more behind them.
  ASSERT_GE(view.Entries.size(), 2u);
  EXPECT_EQ(view.Entries[0].ID, "r0-u1");
  EXPECT_EQ(view.Entries[1].Kind, "prompt");
  EXPECT_EQ(view.Entries[1].Text, "hello");
  EXPECT_EQ(rt->PriorEntries().size(), 1u);
  EXPECT_EQ(rt->SessionEntries().front().Text, "hello");
  EXPECT_TRUE(rt->Close().has_value());
}

TEST(StructuredPaneTest, ARestoredPaneReopensItsSessionOrSaysWhyNot) {
  // mkdtemp replaces the six X characters in place, so it needs this string's own writable buffer,
  // and dir holds the real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "qm-journal-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // The journal folder becomes the script's last argument, which lets a later agent process find
  // the session an earlier one stored.
  auto keeping = [&](const std::string& scenario) {
    PaneStart s = agentPane(scenario);
    s.Spec.ACP.Adapter = "codex";
    s.Command->Args.push_back(dir);
    return s;
  };
  std::string id;
  {
    Changes changes;
    PaneStart first = keeping("load");
    first.Prompt = "one";
    auto p = StartPane(first, changes.Callback());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ASSERT_TRUE(changes.WaitUntil([&] {
      auto r = (*p)->LastReply();
      return r && r->Text == "you said: one";
    }));
    auto open = (*p)->Session();
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->Adapter, "codex");
    id = open->ID;
    EXPECT_TRUE((*p)->Close().has_value());
  }
  // What the workspace carried of the earlier conversation.
  acp::bridge::Entry carried;
  carried.ID = "r0-e1";
  carried.Kind = "reply";
  carried.Markdown = "you said: one";

  // Reopened: the replay is the conversation and the carried copy goes.
  {
    Changes changes;
    PaneStart again = keeping("load");
    again.LoadSession = id;
    again.Prior = {carried};
    auto p = StartPane(again, changes.Callback());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // No prompt was given here, so reaching idle means that the launch, including the reopening,
    // is over.
    ASSERT_TRUE(changes.WaitUntil([&] { return (*p)->Status().first == session::Status::kIdle; }));
    EXPECT_TRUE((*p)->PriorEntries().empty());
    const auto v = (*p)->View();
    // Two entries, not three: the replay supplies both the prompt and the reply, and the carried
    // reply must not appear a second time.
    ASSERT_EQ(v.Entries.size(), 2u);
    EXPECT_EQ(v.Entries[0].Kind, "prompt");
    EXPECT_EQ(v.Entries[0].Text, "one");
    EXPECT_EQ(v.Entries[1].Markdown, "you said: one");
    EXPECT_EQ((*p)->Session()->ID, id);
    EXPECT_TRUE((*p)->Close().has_value());
  }
  // Refused: a new session, the carried entries, and a notice of why.
  {
    Changes changes;
    PaneStart again = keeping("load-refused");
    again.LoadSession = id;
    again.Prior = {carried};
    auto p = StartPane(again, changes.Callback());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ASSERT_TRUE(changes.WaitUntil([&] { return (*p)->Status().first == session::Status::kIdle; }));
    const auto prior = (*p)->PriorEntries();
    // The notice is appended after the carried entry. The new session has no entries of its own
    // yet, so the whole view below also counts two.
    ASSERT_EQ(prior.size(), 2u);
    EXPECT_EQ(prior[0].ID, "r0-e1");
    EXPECT_EQ(prior[1].Kind, "notice");
    EXPECT_EQ(prior[1].Text.rfind("The earlier session could not be reopened (", 0), 0u)
        << prior[1].Text;
    EXPECT_NE(prior[1].Text.find("that session is gone"), std::string::npos) << prior[1].Text;
    EXPECT_TRUE(prior[1].Text.ends_with("), so this is a new session."));
    EXPECT_EQ((*p)->View().Entries.size(), 2u);
    EXPECT_NE((*p)->Session()->ID, id);
    EXPECT_TRUE((*p)->Close().has_value());
  }
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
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
  // The line break and spaces in the name must come out as one space. The node row also shows that
  // its text gets no closing "Then start the pane again."
  for (const auto& c : cases) EXPECT_EQ(setupText("my\n  agent", c.setup), c.want);
  // A 300-character hint can't fit into the 200 allowed, yet the closing sentences must survive,
  // so the shortening has to happen before them.
  const std::string t = setupText("a", {"login", "", {}, hint});
  EXPECT_LE(base::utf8::RuneCount(t), 200u);
  EXPECT_TRUE(t.ends_with("Quillmoor does not sign in for you. Then start the pane again."));
}

}  // namespace
}  // namespace quillmoor::structured
