/*
 * Drives a workspace with hook events and checks what each one changes: pane status, activity
 * words, background tasks, conversation id, peer name, tab title and tool approval. Many events
 * start as a payload file that eventFrom turns into a hooks::Event; others are filled in field by
 * field where a case needs exact values. An event carries the pane id and the token of the pane's
 * start, so tests read that token first: with a stale or empty one the event is dropped. Titles
 * take two steps, HandleHook and then applyPendingTitles, so title checks call both.
 */
#include "hooks/client.h"
#include "workspace/test_fixture.h"
#include "workspace/workspace.h"

namespace quillmoor::workspace::fixture {
namespace {

// A lifecycle event built from Claude Code's own hook input by the hook
// command's translation.
hooks::Event eventFrom(const std::string& file, const std::string& pane,
                       const std::string& launch) {
  // BuildEvent wants a place for this flag; the tests judge the event by its effect and leave the
  // flag unread.
  bool dropped = false;
  return hooks::BuildEvent(payload(file), pane, eventName(file), launch, &dropped);
}

// Plays one turn in order on a single pane, so each step starts from the status the step before
// left. PostToolUse, for instance, has to bring the pane back from waiting to working.
TEST_F(WorkspaceTest, HookEventsMoveThePaneStatus) {
  std::vector<std::string> conversation_hooks;
  auto& ws = make();
  ws.SetConversationHook([&](const std::string& pane) { conversation_hooks.push_back(pane); });
  auto p = newPane(session::KindAgent);
  // The token of the pane's current start, taken from the environment that start was given.
  std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  Tab* t = ws.CurrentTab();

  struct Step {
    std::string payload;
    std::optional<session::Status> want;  // none: the event says nothing of the status
    std::string activity;
    // Differs from activity only at rest: after Stop the pane says "idle" while the tab and the
    // workspace tally give an empty word.
    std::string tab;
  };
  std::vector<Step> steps = {
      {"SessionStart.json", std::nullopt, "", ""},
      {"UserPromptSubmit.json", session::Status::kWorking, "working", "working"},
      {"PreToolUse.json", session::Status::kWorking, "working", "working"},
      {"Notification.json", session::Status::kWaiting, "waiting", "waiting"},
      {"PostToolUse.json", session::Status::kWorking, "working", "working"},
      {"Stop.json", session::Status::kIdle, "idle", ""},
  };
  for (const auto& s : steps) {
    ws.HandleHook(eventFrom(s.payload, p->ID, launch));
    // SessionStart ends here: it is delivered and counted by the conversation hook, but no status
    // is expected of it.
    if (!s.want) continue;
    EXPECT_EQ(ws.PaneStatus(p).first, *s.want) << s.payload;
    EXPECT_EQ(ws.PaneActivity(p), s.activity) << s.payload;
    EXPECT_EQ(ws.TabActivity(*t), s.tab) << s.payload;
    Tally all = ws.AttentionCount();
    EXPECT_EQ(all.Activity(), s.tab) << s.payload;
    // There is one pane, so the sum is 1 while it works or waits and 0 once it is idle.
    EXPECT_EQ(all.Waiting + all.Working, s.tab.empty() ? 0 : 1) << s.payload;
  }
  // The hook runs for each of the six events, not just on a status change: PreToolUse leaves the
  // pane at working and is counted all the same.
  EXPECT_EQ(conversation_hooks.size(), steps.size());
  // Claude Code's session id differs from the pane id and is kept.
  EXPECT_EQ(ws.ConversationOf(p->ID), "fcf05edf-74ea-45e2-83c5-fdedc7d13b31");
}

// Follows one background task through the end of a turn, a resumed session, a cleared session and
// a reported list. The runtime is fetched once and read again after each event, so the checks see
// the same object change.
TEST_F(WorkspaceTest, BackgroundWorkFollowsTheEvents) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  auto event = [&](const std::string& name, const std::string& source) {
    hooks::Event ev;
    ev.SessionID = p->ID;
    ev.Name = name;
    ev.Source = source;
    ev.Launch = launch;
    return ev;
  };
  // A tool event with Background set to "start" registers a task under BackgroundID; StartInfo
  // supplies the command that Running[0] shows below.
  auto start = event("PostToolUse", "");
  start.Tool = "Bash";
  start.Background = "start";
  start.BackgroundID = "shell:b1";
  start.StartInfo = hooks::BackgroundInfo{"shell", "", "run the server", "npm start"};
  ws.HandleHook(start);
  // This Stop leaves BackgroundTasks unset, which says nothing of the tasks, so the one just
  // started stays. A list that is set but empty, as further down, ends it.
  ws.HandleHook(event("Stop", ""));
  auto rt = ws.Runtime(p);
  EXPECT_EQ(rt->Status().first, session::Status::kIdle);
  ASSERT_EQ(rt->Background().Tasks, 1);
  EXPECT_EQ(rt->Background().Running[0].Info.Command, "npm start");
  // Idle with verified background work still counts as working.
  EXPECT_EQ(rt->Activity(), "working");

  // The source decides what a SessionStart does to running tasks: "resume" keeps the count at 1,
  // "clear" takes it to 0, and the activity then falls back to the idle status.
  ws.HandleHook(event("SessionStart", "resume"));
  EXPECT_EQ(rt->Background().Tasks, 1);
  ws.HandleHook(event("SessionStart", "clear"));
  EXPECT_EQ(rt->Background().Tasks, 0);
  EXPECT_EQ(rt->Activity(), "idle");

  // A reported list replaces what runs: an empty list ends everything.
  ws.HandleHook(start);
  auto listed = event("Stop", "");
  listed.BackgroundTasks = std::vector<std::string>{};
  ws.HandleHook(listed);
  EXPECT_EQ(rt->Background().Tasks, 0);

  // A shell pane never reports background work or a run.
  auto shell = newPane(session::KindShell);
  auto on_shell = start;
  on_shell.SessionID = shell->ID;
  on_shell.Launch = "";
  ws.HandleHook(on_shell);
  EXPECT_EQ(ws.Runtime(shell)->Background().Tasks, 0);
  EXPECT_FALSE(ws.Runtime(shell)->HasRun());
  EXPECT_TRUE(rt->HasRun());
}

// A pane without a session still has its conversation id stored and the conversation hook told, so
// the id is there for a later start. The tab keeps its placeholder title.
TEST_F(WorkspaceTest, EventForAPaneWithoutSessionOnlyNotesTheConversation) {
  auto& ws = make();
  auto p = newPane(session::KindAgent, "ghost");  // its program is missing
  ASSERT_EQ(ws.SessionOf(p), nullptr);
  std::vector<std::string> told;
  ws.SetConversationHook([&](const std::string& id) { told.push_back(id); });
  auto ev = eventFrom("UserPromptSubmit.json", p->ID, p->launch);  // the start that failed
  ws.HandleHook(ev);
  EXPECT_EQ(ws.ConversationOf(p->ID), "fcf05edf-74ea-45e2-83c5-fdedc7d13b31");
  EXPECT_THAT(told, ElementsAre(p->ID));
  ws.applyPendingTitles();
  EXPECT_EQ(ws.CurrentTab()->Title, "project");  // no session: no title candidate
}

// A permission request makes the pane wait and keeps the tool's input for display. The choices
// offered depend on both the agent and the tool: "claude" has two for Bash and none for Read.
TEST_F(WorkspaceTest, WaitingPaneReportsToolInputAndPermissionChoices) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  auto pre = eventFrom("PreToolUse.json", p->ID, launch);
  // Renaming the PreToolUse event keeps its tool input, which the check on Waiting() below looks
  // for.
  pre.Name = "PermissionRequest";
  ws.HandleHook(pre);
  auto rt = ws.Runtime(p);
  EXPECT_EQ(rt->Status().first, session::Status::kWaiting);
  EXPECT_THAT(rt->Waiting().ToolInput, HasSubstr("touch made-by-agent.txt"));
  EXPECT_TRUE(rt->PermissionOptions("Bash").empty());  // not Claude Code

  // Changed after the event and after rt was fetched: the same runtime now offers choices, so
  // PermissionOptions looks at the pane's agent when it is called.
  p->Agent = "claude";
  EXPECT_EQ(rt->PermissionOptions("Bash"),
            (std::vector<PermissionOption>{
                {"yes", "Yes", "allow_once"},
                {"no", "No, and tell Claude what to do differently", "reject_once"}}));
  EXPECT_TRUE(rt->PermissionOptions("Read").empty());
}

// A restart gives the pane a new token. Hook events with the old token or none, and name reports
// with the old one, must leave the pane as the new start made it.
TEST_F(WorkspaceTest, EventsOfAnEarlierStartAreDropped) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  std::string old = envOf(p)["QUILLMOOR_LAUNCH"];
  // The blanks around the reported name are trimmed before it is stored.
  ASSERT_TRUE(ws.PeerNameReported(p->ID, "  builder  ", "", old).has_value());
  EXPECT_EQ(ws.PeerNameOf(p->ID), "builder");
  // A name that passes for the user is kept marked as an agent's.
  ASSERT_TRUE(ws.SetPanePeerName(p->ID, "the user"));
  EXPECT_EQ(ws.PeerNameOf(p->ID), "(agent) the user");
  ASSERT_TRUE(ws.PeerNameReported(p->ID, "builder", "", old).has_value());

  ws.RestartPaneByID(p->ID);
  EXPECT_EQ(ws.PeerNameOf(p->ID), "");  // a start clears the peer name
  ws.HandleHook(eventFrom("UserPromptSubmit.json", p->ID, old));
  EXPECT_NE(ws.PaneStatus(p).first, session::Status::kWorking);
  // ConversationOf gives the pane's own id when no other conversation is noted, so this shows that
  // the payload's id was not taken.
  EXPECT_EQ(ws.ConversationOf(p->ID), p->ID);
  ws.applyPendingTitles();
  EXPECT_EQ(ws.CurrentTab()->Title, "project");

  EXPECT_EQ(ws.PeerNameReported(p->ID, "builder", "", old).error().Text(),
            "pane \"" + p->ID +
                "\" was restarted since this report was started, so it was dropped; report the "
                "name again from the new session");
  EXPECT_EQ(ws.PeerNameReported("nope", "builder", "", "").error().Text(),
            "no pane \"nope\" is open here");

  // An event without a token may come from any pane: it is dropped too. The
  // new start's own token moves the pane.
  ws.HandleHook(eventFrom("UserPromptSubmit.json", p->ID, ""));
  EXPECT_NE(ws.PaneStatus(p).first, session::Status::kWorking);
  ws.HandleHook(eventFrom("UserPromptSubmit.json", p->ID, p->launch));
  EXPECT_EQ(ws.PaneStatus(p).first, session::Status::kWorking);
}

// One pane goes through all the rows, so a row's result can depend on the row before: the empty id
// and the path both expect the id that the second row stored.
TEST_F(WorkspaceTest, ConversationIdsAreTakenOnlyInTheFormAgentsMake) {
  auto& ws = make();
  auto p = newPane(session::KindShell);
  const std::string other = "2d1b5c9e-0f3a-4c8e-9b7d-1a2b3c4d5e6f";
  struct Step {
    std::string conversation;
    std::string want;
  };
  std::vector<Step> steps = {
      {p->ID, p->ID},                  // the pane's own id leaves it unset
      {other, other},                  // another id is kept
      {"", other},                     // no id leaves it as it was
      {"../../../etc/passwd", other},  // not an id: ignored
      {p->ID, p->ID},
  };
  const std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  // The rows need a real token, and the forged cases below count on an empty one being wrong.
  ASSERT_FALSE(launch.empty());
  for (const auto& s : steps) {
    hooks::Event ev;
    ev.SessionID = p->ID;
    ev.Name = "Notification";
    ev.Conversation = s.conversation;
    ev.Launch = launch;
    ws.HandleHook(ev);
    EXPECT_EQ(ws.ConversationOf(p->ID), s.want) << s.conversation;
  }
  // Another pane posting in this one's name, without its start's token or
  // with another, changes nothing: not the conversation its next start
  // resumes, nor its status.
  const auto before = ws.PaneStatus(p).first;
  for (const std::string forged : {"", "not-the-token"}) {
    hooks::Event ev;
    ev.SessionID = p->ID;
    ev.Name = "UserPromptSubmit";
    // The last row put the conversation back to the pane's own id, so taking this one would show
    // as a change.
    ev.Conversation = other;
    ev.Launch = forged;
    ws.HandleHook(ev);
    EXPECT_EQ(ws.ConversationOf(p->ID), p->ID) << forged;
    EXPECT_EQ(ws.PaneStatus(p).first, before) << forged;
  }
}

// Approval has two sources, both faked here and noting their calls in asked. The mail reader's
// approval holds with auto review off and is not counted; the reviewer's needs auto review on and
// raises the pane's count.
TEST_F(WorkspaceTest, ReviewApprovesInboxReadsAndReadOnlyCommandsUnderAutoReview) {
  std::vector<std::string> asked;
  Options o;
  o.mail_reader = [&](std::string_view, std::string_view input, std::string_view,
                      std::string_view path, std::string_view self) -> Decision {
    asked.push_back("mail");
    EXPECT_THAT(std::string(path), HasSubstr(bin_));
    EXPECT_EQ(self, "/usr/bin/true");
    if (input.find("quillmoor inbox") != std::string_view::npos) {
      return {true, "allow: reading Quillmoor mail"};
    }
    // A default Decision allows nothing, so for "ls" the approval rests on the reviewer alone.
    return {};
  };
  o.reviewer = [&](std::string_view tool, std::string_view input, std::string_view) -> Decision {
    asked.push_back("review");
    // The quotes are part of the match, so the command has to be exactly ls: {"command":"ls"}
    // passes, while {"command":"ls -l"} would not.
    if (tool == "Bash" && input.find("\"ls\"") != std::string_view::npos) {
      return {true, "auto-approve read-only: a read-only command"};
    }
    return {};
  };
  auto& ws = make(std::move(o));
  auto p = newPane(session::KindAgent);
  std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  auto call = [&](const std::string& command, const std::string& token) {
    auto ev = eventFrom("PreToolUse.json", p->ID, token);
    // The command is put into the JSON unescaped, so a case must not contain quotes or
    // backslashes.
    ev.ToolInput = R"({"command":")" + command + R"("})";
    return ws.ReviewTool(p->ID, ev);
  };

  struct Case {
    bool auto_review;
    std::string command;
    bool allow;
    // A running total for the pane, not a figure per case. It reaches 1 with "ls" under auto
    // review and stays there, as neither the refused command nor the mail read adds to it.
    int approved;
  };
  std::vector<Case> cases = {
      {false, "quillmoor inbox", true, 0},
      {false, "ls", false, 0},
      {true, "ls", true, 1},
      {true, "rm -rf build", false, 1},
      {true, "quillmoor inbox", true, 1},
  };
  for (const auto& c : cases) {
    ws.SetPaneAutoReview(p->ID, c.auto_review);
    auto d = call(c.command, launch);
    EXPECT_EQ(d.Allow, c.allow) << c.command;
    EXPECT_EQ(ws.AutoApprovedOf(p->ID), c.approved) << c.command;
  }

  // A stale launch token gets no approval and asks nobody.
  ws.RestartPaneByID(p->ID);
  // Drops the calls made by the table, so an empty list afterwards speaks for the stale call
  // alone.
  asked.clear();
  EXPECT_FALSE(call("quillmoor inbox", launch).Allow);
  EXPECT_TRUE(asked.empty());
}

// A "/clear" prompt leaves the placeholder and AutoTitle on. The first ordinary prompt becomes the
// title and turns AutoTitle off, and that is what keeps the third prompt from renaming the tab.
TEST_F(WorkspaceTest, FirstPromptTitlesTheTabOnce) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  Tab* t = ws.CurrentTab();
  auto prompt = [&](const std::string& text) {
    auto ev = eventFrom("UserPromptSubmit.json", p->ID, launch);
    ev.Prompt = text;
    ws.HandleHook(ev);
    ws.applyPendingTitles();
  };
  prompt("/clear");
  EXPECT_EQ(t->Title, "project");
  EXPECT_TRUE(t->AutoTitle);
  prompt("Refactor the authentication module to use tokens");
  // A long prompt is cut after a whole word and marked with an ellipsis: 27 characters are kept,
  // where adding " module" would make 34.
  EXPECT_EQ(t->Title, "Refactor the authentication…");
  EXPECT_FALSE(t->AutoTitle);
  prompt("Something else entirely");
  EXPECT_EQ(t->Title, "Refactor the authentication…");
}

// A user's name covers the automatic title without stopping it: a prompt that arrives meanwhile is
// kept aside, and UseAutoTitle brings it to the front.
TEST_F(WorkspaceTest, UserNamesAndTheAutomaticTitleLiveSideBySide) {
  auto& ws = make();
  auto p = newPane(session::KindAgent);
  std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
  Tab* t = ws.CurrentTab();
  EXPECT_FALSE(ws.UseAutoTitle(t->ID));  // never named

  // Named while open; the next prompt names the kept title; back to it.
  ws.NameTab(t->ID, "mine");
  EXPECT_EQ(t->Title, "mine");
  auto ev = eventFrom("UserPromptSubmit.json", p->ID, launch);
  ev.Prompt = "Fix the flaky test in the payments service please";
  ws.HandleHook(ev);
  ws.applyPendingTitles();
  EXPECT_EQ(t->Title, "mine");
  // A second name must not overwrite the kept title: what returns below comes from the prompt, not
  // from "mine".
  ws.NameTab(t->ID, "mine again");
  ASSERT_TRUE(ws.UseAutoTitle(t->ID));
  EXPECT_EQ(t->Title, "Fix the flaky test in the…");
  EXPECT_FALSE(t->AutoTitle);

  // Named and returned without a prompt between: the placeholder, open again.
  newPane(session::KindAgent);
  Tab* u = ws.CurrentTab();
  ws.NameTab(u->ID, "x");
  ASSERT_TRUE(ws.UseAutoTitle(u->ID));
  EXPECT_EQ(u->Title, "project");
  EXPECT_TRUE(u->AutoTitle);
  EXPECT_FALSE(u->Named);
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
