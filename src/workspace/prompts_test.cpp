// Typing prompts into panes: what a program with bracketed paste on receives,
// one send at a time per pane, sends behind a working agent, and broadcast.
#include "base/clock.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

// "catter" shows every byte it is sent; "pastecat" first asks for bracketed
// paste; "latecat" does what pastecat does once the test lets it go on. All
// read in raw mode, so nothing is changed on the way in.
constexpr char kPromptAgents[] = R"({
  "defaults": {"agent": "catter"},
  "agents": [
    {"id": "catter", "name": "Catter", "exe": "catter"},
    {"id": "pastecat", "name": "Pastecat", "exe": "pastecat"},
    {"id": "latecat", "name": "Latecat", "exe": "latecat"}
  ]
})";

class PromptsTest : public WorkspaceTest {
 protected:
  using PaneRef = Workspace::PaneRef;

  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_TRUE(base::WriteFile(bin_ + "/catter",
                                "#!/bin/sh\nstty raw -echo; printf 'ready\\n'; exec cat -v\n", 0755)
                    .has_value());
    ASSERT_TRUE(base::WriteFile(bin_ + "/pastecat",
                                "#!/bin/sh\nstty raw -echo; printf '\\033[?2004h'; exec cat -v\n",
                                0755)
                    .has_value());
    ASSERT_TRUE(
        base::WriteFile(bin_ + "/latecat",
                        "#!/bin/sh\nwhile [ ! -e \"$FIXTURE_OUT/go\" ]; do sleep 0.05; done\n"
                        "stty raw -echo; printf '\\033[?2004h'; exec cat -v\n",
                        0755)
            .has_value());
    writeAgents(kPromptAgents);
  }

  Workspace& makeWith(base::Clock* clock) {
    Options o;
    o.clock = clock;
    return make(std::move(o));
  }

  // Waits until the pane's program is reading raw input.
  void ready(const PaneRef& p) {
    auto s = ws_->SessionOf(p);
    ASSERT_TRUE(s);
    for (int i = 0; i < 1000; ++i) {
      if (s->BracketedPaste() || s->RecentText(0).find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the pane's program did not start";
  }
  // The pane's output once it holds want (what it holds anyway after a while).
  std::string outputWith(const PaneRef& p, const std::string& want) {
    auto s = ws_->SessionOf(p);
    std::string out;
    // Generous: a loaded machine can be slow to echo what was typed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      out = s->RecentText(0);
      if (out.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  bool has(const PaneRef& p, const std::string& want) {
    return outputWith(p, want).find(want) != std::string::npos;
  }
  // Moves the test's clock on in steps of the typing's pause until the pane
  // shows want. Other parts of the workspace wait on the same clock, so a
  // count of waiters cannot tell that the typing's own pause has begun.
  bool advanceUntil(const PaneRef& p, const std::string& want) {
    auto s = ws_->SessionOf(p);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (s->RecentText(0).find(want) != std::string::npos) return true;
      clock_.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  PaneRef pane(const std::string& agent) {
    Tab* t = ws_->NewTabWith(session::KindAgent, agent, "", "", "");
    return ws_->Pane(t->Focus);
  }
  PaneRef splitPane(const std::string& agent, session::Kind kind = session::KindAgent) {
    ws_->SplitPaneInWith(layout::Dir::kRow, kind, agent, "", "");
    return ws_->Pane(ws_->CurrentTab()->Focus);
  }

  base::FakeClock clock_;  // outlives the workspace, which TearDown closes
};

TEST_F(PromptsTest, MultiLineSendIsOnePasteThenEnter) {
  makeWith(&clock_);
  auto p = pane("pastecat");
  ready(p);
  auto [r, st] = ws_->SendToPane(p->ID, "first \x1b[31mred\x1b[0m\tline\nsecond\r\nthird", false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(r.Queued);
  EXPECT_FALSE(r.Shell);
  // The paste is typed; Enter waits for the pause after it.
  std::string pasted = "^[[200~first [31mred[0m\tline^Msecond^Mthird^[[201~";
  EXPECT_TRUE(has(p, pasted)) << outputWith(p, pasted);
  // While the first text is being typed a second one is refused.
  auto [r2, st2] = ws_->SendToPane(p->ID, "again", false);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Text(),
            "The pane is still taking in the last text sent to it, so this was not sent. Try "
            "again in a moment");
  // The typing waits its pause on the test's clock.
  EXPECT_EQ(ws_->SessionOf(p)->RecentText(0).find(pasted + "^M"), std::string::npos);
  EXPECT_TRUE(advanceUntil(p, pasted + "^M"));
  // Once typed, the pane takes the next text. A single line, short or long,
  // is a paste too, and its Enter waits for the pause, so that the Enter can
  // never be taken as part of it.
  std::string line = pasted + "^M";
  for (const std::string& text : {std::string("hi"), std::string(80, 'x')}) {
    base::Status next = st2;
    for (int i = 0; i < 1000 && !next; ++i) {
      next = ws_->SendToPane(p->ID, text, false).second;
      if (!next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(next) << text;
    line += "^[[200~" + text + "^[[201~";
    EXPECT_TRUE(has(p, line)) << outputWith(p, line);
    EXPECT_EQ(ws_->SessionOf(p)->RecentText(0).find(line + "^M"), std::string::npos);
    EXPECT_TRUE(advanceUntil(p, line + "^M")) << outputWith(p, line + "^M");
    line += "^M";
  }
}

// Typed before its program reads the terminal, a prompt would be echoed by
// the terminal and then lost, or taken in unbracketed: it waits, and the
// prompts sent meanwhile follow it in order, each with its Enter.
TEST_F(PromptsTest, PromptsSentBeforeTheProgramReadsWaitForItInOrder) {
  make();
  auto p = pane("latecat");
  auto s = ws_->SessionOf(p);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->Reading());
  ASSERT_TRUE(ws_->SendToPane(p->ID, "first", false).second);
  ws_->SendPromptTo(p->ID, "second\nline", true);
  ws_->SendPromptTo(p->ID, "third", true);
  EXPECT_EQ(s->Written(), 0);  // nothing typed, so nothing echoed
  ASSERT_TRUE(base::WriteFile(out_ + "/go", "", 0644).has_value());
  const std::string typed =
      "^[[200~first^[[201~^M^[[200~second^Mline^[[201~^M^[[200~third^[[201~^M";
  EXPECT_TRUE(has(p, typed)) << outputWith(p, typed);
}

TEST_F(PromptsTest, WithoutBracketedPasteLinesAreTypedAsTheyAre) {
  make();
  auto p = pane("catter");
  ready(p);
  ASSERT_TRUE(ws_->SendToPane(p->ID, "a\nb", false).second);
  std::string out = outputWith(p, "b^M");
  EXPECT_NE(out.find("a\nb^M"), std::string::npos) << out;
  EXPECT_EQ(out.find("200~"), std::string::npos) << out;
}

TEST_F(PromptsTest, RefusalsOfASinglePaneSend) {
  make();
  auto agent = pane("catter");
  auto shell = splitPane("", session::KindShell);
  ready(agent);
  struct Case {
    std::string pane;
    std::string text;
    bool allow_shell;
    std::string error;
    bool shell_result;
  };
  std::vector<Case> cases = {
      {"nope", "hi", false, "That pane is no longer open", false},
      {agent->ID, std::string(16385, 'x'), false, "That text is over 16 KB, so it was not sent",
       false},
      {agent->ID, " \x1b\x07\t\n", false, "There was no text to send", false},
      {shell->ID, "ls", false,
       "That pane is a shell, and a shell runs whatever it is sent, so the text was not sent",
       true},
  };
  for (const auto& c : cases) {
    auto [r, st] = ws_->SendToPane(c.pane, c.text, c.allow_shell);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(r.Shell, c.shell_result) << c.error;
  }

  // Waiting on a permission prompt: refused; on the agent's question: taken.
  ws_->SessionOf(agent)->SetStatus(session::Status::kWaiting, "Bash");
  EXPECT_EQ(ws_->SendToPane(agent->ID, "yes", false).second.error().Text(),
            "That pane is waiting on a permission prompt, which is answered with its choice "
            "buttons and not by text, so the text was not sent");
  ws_->SessionOf(agent)->SetStatus(session::Status::kWaiting, "AskUserQuestion");
  auto [r, st] = ws_->SendToPane(agent->ID, "the answer", false);
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.Waiting);
  EXPECT_TRUE(has(agent, "the answer^M"));

  // A pane whose program ended takes nothing.
  ws_->SessionOf(agent)->Close();
  // The exit is noticed by the session's waiter, a moment after the close.
  for (int i = 0; i < 2000 && ws_->PaneAlive(agent); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(ws_->PaneAlive(agent));
  EXPECT_EQ(ws_->SendToPane(agent->ID, "late", false).second.error().Text(),
            "That pane's process has exited, so the text was not sent. Restart the pane and send "
            "it again");
}

TEST_F(PromptsTest, TextSentToAWorkingAgentIsQueuedBehindItsTurn) {
  make();
  auto p = pane("catter");
  ready(p);
  session::Event ev;
  ev.Name = "UserPromptSubmit";
  ws_->SessionOf(p)->ApplyEvent(ev);
  ASSERT_EQ(ws_->PaneActivity(p), kActivityWorking);
  auto [r, st] = ws_->SendToPane(p->ID, "next task", false);
  ASSERT_TRUE(st);
  EXPECT_TRUE(r.Queued);
  // It is typed at once: the agent's own queue holds it until the turn ends.
  EXPECT_TRUE(has(p, "next task^M"));
}

TEST_F(PromptsTest, BroadcastReachesTheChosenSet) {
  make();
  auto a = pane("catter");
  auto b = splitPane("catter");
  auto c = splitPane("catter");
  auto sh = splitPane("", session::KindShell);
  for (const auto& p : {a, b, c}) ready(p);
  auto ids = [](const std::vector<Workspace::PaneRef>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p->ID);
    return out;
  };

  // By hand: b is put in the set, then broadcast stays off.
  ws_->FocusPane(b->ID);
  ws_->ToggleBroadcastMember();
  EXPECT_TRUE(ws_->InBroadcast(b->ID));
  EXPECT_FALSE(ws_->BroadcastOn());
  EXPECT_THAT(ids(ws_->BroadcastTargetsFor(a->ID)), ElementsAre(a->ID, b->ID));
  ws_->SendPromptTo(a->ID, "to a and b", true);
  EXPECT_TRUE(has(a, "to a and b^M"));
  EXPECT_TRUE(has(b, "to a and b^M"));

  // Broadcast on with the set emptied: every agent pane of the tab.
  ws_->ToggleBroadcastMember();  // b leaves
  ws_->ToggleBroadcast();
  EXPECT_THAT(ids(ws_->BroadcastTargetsFor("")), ElementsAre(a->ID, b->ID, c->ID));
  EXPECT_FALSE(ws_->InBroadcast(sh->ID));
  // Taking one out leaves the others in the set by hand.
  ws_->FocusPane(c->ID);
  ws_->ToggleBroadcastMember();
  EXPECT_THAT(ids(ws_->BroadcastTargetsFor("")), ElementsAre(a->ID, b->ID));
  // A pane whose program ended is skipped silently.
  ws_->SessionOf(b)->Close();
  EXPECT_THAT(ids(ws_->BroadcastTargetsFor("")), ElementsAre(a->ID));
  ws_->SendPromptTo("", "only a", true);
  EXPECT_TRUE(has(a, "only a^M"));
  EXPECT_EQ(ws_->SessionOf(c)->RecentText(0).find("only a"), std::string::npos);
}

// Routing picks the top model for refactoring; the agent records its
// arguments and then shows what it is typed.
constexpr char kRoutedAgents[] = R"({
  "defaults": {"agent": "routed"},
  "routing": {"mode": "auto", "rules": [{"name": "hard", "tier": "top", "when": {"task": "refactor"}}]},
  "agents": [
    {"id": "routed", "name": "Routed", "exe": "routedcat", "defaultModel": "s1",
     "models": [{"id": "s1", "tier": "small"}, {"id": "t1", "tier": "top"}],
     "args": [{"args": [{"value": "--model"}, {"value": "{{model}}"}], "if": "model"},
              {"value": "{{prompt}}", "if": "prompt"}]}
  ]
})";

TEST_F(PromptsTest, AFirstTurnMayRestartTheAgentOnARoutedModel) {
  ASSERT_TRUE(base::WriteFile(bin_ + "/routedcat",
                              "#!/bin/sh\nout=\"$FIXTURE_OUT/$QUILLMOOR_PANE.$QUILLMOOR_LAUNCH\"\n"
                              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && "
                              "mv \"$out.tmp\" \"$out\"\n"
                              "stty raw -echo; printf 'ready\\n'; exec cat -v\n",
                              0755)
                  .has_value());
  writeAgents(kRoutedAgents);
  make();
  auto p = pane("routed");
  ready(p);
  const std::string first_launch = ws_->LaunchOf(p);
  auto [r, st] = ws_->SendToPane(p->ID, "refactor the parser", false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(r.Routed);
  EXPECT_EQ(p->Model, "t1");
  EXPECT_EQ(p->Routed, "hard");
  EXPECT_EQ(p->RoutedFrom, "s1");
  const std::string launch = ws_->LaunchOf(p);
  ASSERT_NE(launch, first_launch) << "the pane started again";
  ASSERT_TRUE(waitForFile(out_ + "/" + p->ID + "." + launch));
  EXPECT_THAT(readLines(out_ + "/" + p->ID + "." + launch),
              ElementsAre("--model", "t1", "refactor the parser"));
  ready(p);

  // The next prompt is typed: the agent already runs on the model chosen.
  auto [r2, st2] = ws_->SendToPane(p->ID, "refactor more", false);
  ASSERT_TRUE(st2);
  EXPECT_FALSE(r2.Routed);
  EXPECT_TRUE(has(p, "refactor more^M"));
}

// Once the agent has a stored conversation for the pane, the text is no longer
// its first turn: it is typed into the running agent, whatever the rules say.
TEST_F(PromptsTest, AnAgentWithAStoredConversationGetsThePromptTyped) {
  ASSERT_TRUE(base::WriteFile(bin_ + "/routedcat",
                              "#!/bin/sh\nstty raw -echo; printf 'ready\\n'; exec cat -v\n", 0755)
                  .has_value());
  writeAgents(kRoutedAgents);
  const std::string stored = out_ + "/stored.jsonl";
  Options o;
  o.conversations.Path = [stored](const agent::Spec&, const std::string&) { return stored; };
  make(std::move(o));
  auto p = pane("routed");
  ready(p);
  const std::string launch = ws_->LaunchOf(p);
  ASSERT_TRUE(base::WriteFile(stored, "{\"type\":\"user\"}\n", 0600).has_value());

  auto [r, st] = ws_->SendToPane(p->ID, "refactor the parser", false);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(r.Routed);
  EXPECT_EQ(ws_->LaunchOf(p), launch) << "the agent was not started again";
  EXPECT_TRUE(p->Routed.empty());
  EXPECT_TRUE(has(p, "refactor the parser^M"));
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
