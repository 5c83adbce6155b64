#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "session/session.h"
#include "session/wait_test.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;

// A pane of an agent with events. Its program echoes nothing and answers each
// line with "got <line>", so the test decides when output happens.
struct HookPane {
  base::FakeClock clock;
  std::atomic<int> changes{0};
  std::unique_ptr<Session> s;

  HookPane() {
    agent::Spec spec;
    spec.Caps.Hooks = true;
    auto r = Session::Start({.ID = "h1",
                             .Kind = KindAgent,
                             .Spec = spec,
                             .Argv = {"sh", "-c",
                                      "stty -echo; echo ready; "
                                      "while read l; do echo \"got $l\"; done"},
                             .OnChange = [this] { ++changes; },
                             .Clock = &clock});
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return;
    }
    s = std::move(*r);
    // The start-up line is the program's own drawing; the quiet settle turns
    // it idle, after which nothing sleeps on the clock.
    EXPECT_TRUE(WaitForOutput(*s, "ready\n"));
    clock.WaitForSleepers(1);
    clock.Advance(3s);
    EXPECT_TRUE(WaitUntil([&] { return s->status().first == Status::kIdle; }));
    EXPECT_TRUE(WaitUntil([&] { return clock.Sleepers() == 0; }));
  }
  ~HookPane() {
    if (s) (void)s->Close();
  }

  // Types a line and waits for the program's answer to be published.
  void Say(const std::string& line) {
    const int64_t before = s->Written();
    ASSERT_TRUE(s->WriteString(line + "\r"));
    ASSERT_TRUE(WaitUntil([&] { return s->Written() > before; }));
  }
};

Event Ev(std::string name, std::string tool = "", std::string source = "") {
  return Event{.Name = std::move(name), .Tool = std::move(tool), .Source = std::move(source)};
}

// A turn that asks permission for a Bash call, answered with "y" and Enter
// (the program's echo is the output at the same moment).
void AskAndAnswer(HookPane& p) {
  p.s->ApplyEvent(Ev("UserPromptSubmit"));
  p.s->ApplyEvent(Ev("PreToolUse", "Bash"));
  p.s->ApplyEvent(Ev("PermissionRequest"));
  p.Say("y");
}
Event Note(std::string type) { return Event{.Name = "Notification", .NotificationType = type}; }
Event Sub(std::string name, std::string tool, std::string input = "") {
  return Event{.Name = std::move(name),
               .Tool = std::move(tool),
               .ToolInput = std::move(input),
               .Agent = "a1"};
}

std::string Show(Session& s) {
  auto [st, detail] = s.status();
  std::string out(String(st));
  if (!detail.empty()) out += " " + detail;
  return out;
}

TEST(StatusForEventTest, Table) {
  struct Case {
    std::string name, tool, type;
    Status st;
    std::string detail;
    bool recognised;
  } cases[] = {
      {"PreToolUse", "AskUserQuestion", "", Status::kWaiting, "AskUserQuestion", true},
      {"PreToolUse", "Bash", "", Status::kWorking, "Bash", true},
      {"PostToolUse", "Bash", "", Status::kWorking, "", true},
      {"PostToolUseFailure", "", "", Status::kWorking, "", true},
      {"PermissionDenied", "Bash", "", Status::kWorking, "", true},
      {"UserPromptSubmit", "", "", Status::kWorking, "", true},
      {"PermissionRequest", "Bash", "", Status::kWaiting, "", true},
      {"Notification", "", "idle_prompt", Status::kIdle, "", false},
      {"Notification", "Bash", "permission_prompt", Status::kWaiting, "Bash", true},
      {"Stop", "", "", Status::kIdle, "", true},
      {"StopFailure", "", "", Status::kIdle, "", true},
      {"Interrupted", "Bash", "", Status::kIdle, "", true},
      {"SessionStart", "", "", Status::kIdle, "", false},
      {"SessionEnd", "", "", Status::kIdle, "", false},
      {"SubagentStart", "", "", Status::kIdle, "", false},
  };
  for (const auto& c : cases) {
    auto [st, detail, rec] = StatusForEvent(c.name, c.tool, c.type);
    EXPECT_EQ(st, c.st) << c.name;
    EXPECT_EQ(detail, c.detail) << c.name;
    EXPECT_EQ(rec, c.recognised) << c.name;
  }
}

TEST(StatusNamesTest, WordsAndSymbols) {
  EXPECT_EQ(String(static_cast<Status>(9)), "unknown");
  EXPECT_EQ(Symbol(static_cast<Status>(-1)), "·");
  EXPECT_EQ(Symbol(Status::kWaiting), "▲");
  EXPECT_TRUE(NeedsAttention(Status::kBlocked));
  EXPECT_FALSE(NeedsAttention(Status::kIdle));
}

// Event sequences and the status shown after each event.
TEST(ApplyEventTest, Sequences) {
  struct Case {
    std::string what;
    std::vector<Event> events;
    std::vector<std::string> after;
  } cases[] = {
      {"first event sets the status", {Ev("SessionStart", "", "startup")}, {"idle"}},
      {"first event working", {Ev("UserPromptSubmit")}, {"working"}},
      {"refused tool then stop",
       {Ev("UserPromptSubmit"), Ev("PermissionDenied", "Bash"), Ev("Stop")},
       {"working", "working", "blocked Bash"}},
      {"unnamed refused tool, then a new prompt forgets it",
       {Ev("UserPromptSubmit"), Ev("PermissionDenied"), Ev("Stop"), Ev("UserPromptSubmit"),
        Ev("Stop")},
       {"working", "working", "blocked a tool", "working", "idle"}},
      {"permission after a tool keeps the tool",
       {Ev("UserPromptSubmit"), Ev("PreToolUse", "Bash"), Ev("PermissionRequest")},
       {"working", "working Bash", "waiting Bash"}},
      {"permission in an idle pane has no detail",
       {Ev("Stop"), Ev("PermissionRequest")},
       {"idle", "waiting"}},
      {"one stray tool after the turn",
       {Ev("Stop"), Ev("PreToolUse", "Bash"), Ev("PostToolUse", "Bash")},
       {"idle", "working Bash", "idle"}},
      {"two stray tools",
       {Ev("Stop"), Ev("PreToolUse", "Bash"), Ev("PreToolUse", "Read"), Ev("PostToolUse"),
        Ev("PostToolUse")},
       {"idle", "working Bash", "working Read", "working", "idle"}},
      {"a finished tool after the turn with nothing stray changes nothing",
       {Ev("Stop"), Ev("PostToolUse")},
       {"idle", "idle"}},
      {"manual compaction",
       {Ev("PreCompact", "", "manual"), Ev("SessionStart", "", "compact")},
       {"working /compact", "idle"}},
      {"automatic compaction changes nothing",
       {Ev("Stop"), Ev("PreCompact", "", "auto"), Ev("PostCompact")},
       {"idle", "idle", "idle"}},
      {"an event between clears the compaction",
       {Ev("PreCompact", "", "manual"), Ev("PreToolUse", "Read"), Ev("PostCompact")},
       {"working /compact", "working Read", "working Read"}},
      {"idle prompt during the turn forgets the refused tool",
       {Ev("UserPromptSubmit"), Ev("PermissionDenied", "Bash"), Note("idle_prompt"), Ev("Stop")},
       {"working", "working", "idle", "idle"}},
      {"idle prompt over a stray tool settles blocked",
       {Ev("UserPromptSubmit"), Ev("PermissionDenied", "Bash"), Ev("Stop"), Ev("PreToolUse", "Ls"),
        Note("idle_prompt")},
       {"working", "working", "blocked Bash", "working Ls", "blocked Bash"}},
      {"idle prompt while waiting changes nothing",
       {Ev("UserPromptSubmit"), Ev("PreToolUse", "Edit"), Ev("PermissionRequest"),
        Note("idle_prompt")},
       {"working", "working Edit", "waiting Edit", "waiting Edit"}},
      {"bare notification in an idle pane is stale", {Ev("Stop"), Note("")}, {"idle", "idle"}},
      {"subagent after the turn",
       {Ev("Stop"), Sub("PreToolUse", "Read", R"({"file":"a"})"), Sub("PermissionRequest", ""),
        Sub("PostToolUse", "Read")},
       {"idle", "idle", "waiting Read", "idle"}},
      {"subagent's answered permission returns to the refused tool",
       {Ev("UserPromptSubmit"), Ev("PermissionDenied", "Bash"), Ev("Stop"),
        Sub("PreToolUse", "Read"), Sub("PermissionRequest", ""), Sub("PostToolUse", "Read")},
       {"working", "working", "blocked Bash", "blocked Bash", "waiting Read", "blocked Bash"}},
      {"subagent during the turn counts like the main agent",
       {Ev("UserPromptSubmit"), Sub("PreToolUse", "Grep")},
       {"working", "working Grep"}},
      {"subagent stop ends stray work",
       {Ev("Stop"), Ev("PreToolUse", "Task"), Ev("SubagentStop")},
       {"idle", "working Task", "idle"}},
      {"a cleared session start after events changes nothing",
       {Ev("UserPromptSubmit"), Ev("SessionStart", "", "clear")},
       {"working", "working"}},
  };
  for (const auto& c : cases) {
    HookPane p;
    ASSERT_TRUE(p.s);
    std::vector<std::string> got;
    for (const auto& ev : c.events) {
      p.s->ApplyEvent(ev);
      got.push_back(Show(*p.s));
    }
    EXPECT_EQ(got, c.after) << c.what;
  }
}

TEST(ApplyEventTest, ToolInputAndChangeNotices) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent({.Name = "UserPromptSubmit"});
  p.s->ApplyEvent({.Name = "PreToolUse", .Tool = "Edit", .ToolInput = R"({"path":"a.go"})"});
  p.s->ApplyEvent({.Name = "PermissionRequest", .ToolInput = R"({"other":1})"});
  EXPECT_EQ(Show(*p.s), "waiting Edit");
  EXPECT_EQ(p.s->ToolInput(), R"({"path":"a.go"})");
  EXPECT_TRUE(p.s->HooksReported());

  // The same event again is no change and no notice.
  FlushNotices();
  const int before = p.changes.load();
  p.s->ApplyEvent({.Name = "PermissionRequest"});
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before);
  p.s->ApplyEvent({.Name = "PostToolUse", .Tool = "Edit"});
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before + 1);
}

TEST(ApplyEventTest, ResolveBlockedAndCompactionAsOperations) {
  HookPane p;
  ASSERT_TRUE(p.s);
  auto [st, detail] = p.s->ResolveBlocked("PermissionDenied", "", Status::kWorking, "");
  EXPECT_EQ(st, Status::kWorking);
  std::tie(st, detail) = p.s->ResolveBlocked("Stop", "", Status::kIdle, "");
  EXPECT_EQ(st, Status::kBlocked);
  EXPECT_EQ(detail, "a tool");
  std::tie(st, detail) = p.s->ResolveBlocked("UserPromptSubmit", "", Status::kWorking, "");
  std::tie(st, detail) = p.s->ResolveBlocked("Stop", "", Status::kIdle, "");
  EXPECT_EQ(st, Status::kIdle);

  EXPECT_FALSE(std::get<2>(p.s->CompactionStatus("PostCompact", "")));
  EXPECT_TRUE(std::get<2>(p.s->CompactionStatus("PreCompact", "manual")));
  EXPECT_FALSE(std::get<2>(p.s->CompactionStatus("SessionStart", "startup")));
  EXPECT_TRUE(std::get<2>(p.s->CompactionStatus("PostCompact", "")));
}

TEST(ApplyEventTest, BareNotificationWithBackgroundWorkWaits) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent(Ev("Stop"));
  EXPECT_TRUE(p.s->IsStaleNudge("Notification", "", ""));
  p.s->NoteBackground("PostToolUse", "start", "shell:1");
  EXPECT_FALSE(p.s->IsStaleNudge("Notification", "", ""));
  p.s->ApplyEvent(Note(""));
  EXPECT_EQ(Show(*p.s), "waiting");
}

TEST(ApplyEventTest, ExitedStaysExited) {
  base::FakeClock clock;
  auto r = Session::Start({.ID = "x", .Argv = {"true"}, .Clock = &clock});
  ASSERT_TRUE(r);
  auto& s = **r;
  ASSERT_TRUE(WaitUntil([&] { return s.Exited(); }));
  s.ApplyEvent(Ev("UserPromptSubmit"));
  s.SetStatus(Status::kIdle, "");
  EXPECT_EQ(s.status().first, Status::kExited);

  // A subagent's question after the turn must not carry an exited pane back
  // to working on its way to waiting.
  s.ApplyEvent(Ev("Stop"));
  s.ApplyEvent(Sub("PreToolUse", "Read", R"({"file":"a"})"));
  s.ApplyEvent(Sub("PermissionRequest", ""));
  EXPECT_EQ(s.status().first, Status::kExited);
  s.ApplyEvent(Sub("PostToolUse", "Read"));
  EXPECT_EQ(s.status().first, Status::kExited);
}

// A waiting status set again with its own detail is no tool question any
// more, even when nothing visible changes: Enter then no longer answers it.
TEST(ApplyEventTest, RepeatedWaitingWithADetailIsNoToolQuestion) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent({.Name = "UserPromptSubmit"});
  p.s->ApplyEvent({.Name = "PreToolUse", .Tool = "Edit", .ToolInput = "{}"});
  p.s->ApplyEvent({.Name = "PermissionRequest"});
  ASSERT_EQ(Show(*p.s), "waiting Edit");
  FlushNotices();
  const int before = p.changes.load();
  p.s->SetStatusFull(Status::kWaiting, "Edit", "{}");
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before);
  ASSERT_TRUE(p.s->WriteString("\r"));
  EXPECT_EQ(Show(*p.s), "waiting Edit");
}

// A tool question is answered by Enter or a lone ESC, never by a letter alone.
TEST(AnswerTest, ToolQuestion) {
  struct Case {
    std::vector<std::string> writes;
    Status want;
  } cases[] = {
      {{"y"}, Status::kWaiting}, {{"y", "y\r"}, Status::kWorking}, {{"\x1b"}, Status::kWorking},
      {{"3"}, Status::kWorking},  // a menu's choice taken without Enter
      {{"0"}, Status::kWaiting}, {{"12"}, Status::kWaiting},       {{"\x1b[Z"}, Status::kWaiting},
  };
  for (const auto& c : cases) {
    HookPane p;
    ASSERT_TRUE(p.s);
    p.s->ApplyEvent(Ev("UserPromptSubmit"));
    p.s->ApplyEvent(Ev("PreToolUse", "Edit"));
    p.s->ApplyEvent(Ev("PermissionRequest"));
    for (const auto& w : c.writes) ASSERT_TRUE(p.s->WriteString(w));
    EXPECT_EQ(p.s->status().first, c.want) << c.writes.back();
  }

  // A permission asked in an idle pane is no tool question: Enter does not answer it.
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent(Ev("Stop"));
  p.s->ApplyEvent(Ev("PermissionRequest"));
  ASSERT_TRUE(p.s->WriteString("\r"));
  EXPECT_EQ(p.s->status().first, Status::kWaiting);
}

TEST(SettleTest, AnsweredQuestionSettlesIdleAfterTenQuietSeconds) {
  HookPane p;
  ASSERT_TRUE(p.s);
  AskAndAnswer(p);
  EXPECT_EQ(Show(*p.s), "working Bash");  // the answer keeps the tool
  p.clock.WaitForSleepers(1);
  p.clock.Advance(9s);
  p.clock.WaitForSleepers(1);
  EXPECT_EQ(Show(*p.s), "working Bash");  // the answer keeps the tool
  p.clock.Advance(1s);
  EXPECT_TRUE(WaitUntil([&] { return p.s->status().first == Status::kIdle; }));
}

TEST(SettleTest, AClockSetBackStillSettlesAnAnswerAfterTenQuietSeconds) {
  HookPane p;
  ASSERT_TRUE(p.s);
  AskAndAnswer(p);
  ExpectSettleAfterClockSetBack(p.clock, 10s, [&] { return p.s->status().first == Status::kIdle; });
}

// Escape in a working pane may have interrupted the turn, which then ends
// without an event: the pane settles idle after the quiet of an answer, unless
// an event shows the turn going on.
TEST(SettleTest, EscapeWhileWorkingSettlesIdleWhenNoEventFollows) {
  for (const bool event_follows : {false, true}) {
    HookPane p;
    ASSERT_TRUE(p.s);
    p.s->ApplyEvent(Ev("UserPromptSubmit"));
    ASSERT_TRUE(p.s->WriteString("\x1b"));
    p.clock.WaitForSleepers(1);
    if (event_follows) p.s->ApplyEvent(Ev("PreToolUse", "Bash"));
    p.clock.Advance(10s);
    if (event_follows) {
      ASSERT_TRUE(WaitUntil([&] { return p.clock.Sleepers() == 0; }));
      EXPECT_EQ(Show(*p.s), "working Bash");
    } else {
      EXPECT_TRUE(WaitUntil([&] { return p.s->status().first == Status::kIdle; }));
    }
  }
}

TEST(SettleTest, AnEventCancelsTheSettle) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent(Ev("UserPromptSubmit"));
  p.s->ApplyEvent(Ev("PreToolUse", "Bash"));
  p.s->ApplyEvent(Ev("PermissionRequest"));
  ASSERT_TRUE(p.s->WriteString("\r"));
  p.clock.WaitForSleepers(1);
  p.s->ApplyEvent(Ev("PostToolUse", "Bash"));
  p.clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return p.clock.Sleepers() == 0; }));
  EXPECT_EQ(Show(*p.s), "working");
}

TEST(SettleTest, ManualCompactionSettlesWhenQuiet) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent(Ev("PreCompact", "", "manual"));
  p.s->SettleWhenQuiet();
  p.clock.WaitForSleepers(1);
  p.clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return p.s->status().first == Status::kIdle; }));
  // The compaction is over: its late end changes nothing.
  EXPECT_FALSE(std::get<2>(p.s->CompactionStatus("PostCompact", "")));
}

TEST(SettleTest, TurnGuessWhenTheAgentPrintsAfterEnter) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent(Ev("Stop"));
  p.Say("fix it");  // Enter in an idle pane: the guess waits 2 s
  p.clock.WaitForSleepers(1);
  p.clock.Advance(1500ms);
  p.Say("more");  // still printing near the 2 s mark (and a second guess)
  p.clock.WaitForSleepers(2);
  p.clock.Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return p.s->status().first == Status::kWorking; }));
  // Idle 10 s after the output stopped, with no event.
  p.clock.WaitForSleepers(1);
  p.clock.Advance(10s);
  ASSERT_TRUE(WaitUntil([&] { return p.s->status().first == Status::kIdle; }));
}

TEST(SettleTest, CloseStopsSleepingSettles) {
  HookPane p;
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent(Ev("PreCompact", "", "manual"));
  p.s->SettleWhenQuiet();
  p.clock.WaitForSleepers(1);
  EXPECT_TRUE(p.s->Close());
  EXPECT_EQ(p.clock.Sleepers(), 0);
}

// ---- Reading its terminal ----

std::unique_ptr<Session> StartAgent(base::FakeClock& clock, const std::string& script,
                                    Kind kind = KindAgent) {
  agent::Spec spec;
  spec.Caps.Hooks = true;
  auto r = Session::Start(
      {.ID = "r1", .Kind = kind, .Spec = spec, .Argv = {"sh", "-c", script}, .Clock = &clock});
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return nullptr;
  }
  return std::move(*r);
}

TEST(ReadingTest, SignsThatTheProgramReadsItsTerminal) {
  struct Case {
    const char* name;
    std::string script;
    int64_t bytes;  // the output the program writes
    Kind kind;
    bool reads;
  };
  const Case cases[] = {
      {"bracketed paste on", "printf '\\033[?2004h'; exec sleep 600", 8, KindAgent, true},
      {"text once line editing is off", "stty raw -echo; printf 'ready'; exec sleep 600", 5,
       KindAgent, true},
      // Claude Code's first output after it takes the line editing away.
      {"only modes once line editing is off",
       "stty raw -echo; printf '\\0337\\033[r\\0338\\033[?25h'; exec sleep 600", 13, KindAgent,
       false},
      {"text with line editing on", "printf 'banner'; exec sleep 600", 6, KindAgent, false},
      {"a shell", "exec sleep 600", 0, KindShell, true},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    auto s = StartAgent(clock, c.script, c.kind);
    ASSERT_TRUE(s) << c.name;
    if (c.reads) {
      EXPECT_TRUE(WaitUntil([&] { return s->Reading(); })) << c.name;
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return s->Written() == c.bytes; })) << c.name;
    (void)s->ReadScreenTail();
    EXPECT_FALSE(s->Reading()) << c.name;
    EXPECT_FALSE(s->ReadingSign().stop_requested()) << c.name;
  }
}

// An agent reports its start before it reads its terminal: until it shows a
// sign, or the wait for one is over, its idle status reads as starting.
TEST(ReadingTest, AnIdleAgentReadsAsStartingUntilItReads) {
  {
    base::FakeClock clock;
    auto s = StartAgent(clock, "exec sleep 600");
    ASSERT_TRUE(s);
    s->ApplyEvent(Ev("SessionStart", "", "startup"));
    EXPECT_EQ(s->status().first, Status::kStarting);
    EXPECT_FALSE(s->Reading());
    s->ApplyEvent(Ev("UserPromptSubmit"));
    EXPECT_TRUE(s->Reading());
    EXPECT_EQ(s->status().first, Status::kWorking);
  }
  {
    base::FakeClock clock;
    auto s = StartAgent(clock, "exec sleep 600");
    ASSERT_TRUE(s);
    s->ApplyEvent(Ev("SessionStart", "", "startup"));
    bool read = false;
    std::thread waiter([&] { read = s->WaitReading({}); });
    clock.WaitForSleepers(1);
    clock.Advance(Session::kReadingWait - 1s);
    EXPECT_EQ(s->status().first, Status::kStarting);
    clock.Advance(1s);
    waiter.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(s->status().first, Status::kIdle);
  }
  {
    // Nobody waits on for a program that has gone.
    base::FakeClock clock;
    auto s = StartAgent(clock, "exec sleep 600");
    ASSERT_TRUE(s);
    bool read = false;
    std::thread waiter([&] { read = s->WaitReading({}); });
    clock.WaitForSleepers(1);
    EXPECT_TRUE(s->Close());
    waiter.join();
    EXPECT_TRUE(read);
  }
}

// ---- Questions at the start ----

// An agent that has reported its start and then asks a question of its own
// on the screen waits on the user; the answer, or any event past the start,
// ends that. Its program asks each time it is sent a line.
TEST(StartQuestionTest, AQuestionAfterTheStartWaitsUntilAnswered) {
  agent::Spec spec;
  spec.Caps.Hooks = true;
  spec.Patterns.Waiting = {"enter to confirm"};
  base::FakeClock clock;
  auto r = Session::Start(
      {.ID = "q1",
       .Kind = KindAgent,
       .Spec = spec,
       .Argv = {"sh", "-c",
                "stty -echo; printf '\\033[?2004h'; "
                "while read l; do printf 'Make it so?\\n  enter to confirm\\n'; read a; "
                "echo \"answered $a\"; done"},
       .Clock = &clock});
  ASSERT_TRUE(r) << r.error().Text();
  auto& s = **r;
  ASSERT_TRUE(WaitUntil([&] { return s.Reading(); }));
  s.ApplyEvent(Ev("SessionStart", "", "startup"));
  ASSERT_EQ(s.status().first, Status::kIdle);
  // Sends a line and waits until the question it brings is on the screen.
  int asked = 0;
  auto ask = [&] {
    ASSERT_TRUE(s.WriteString("go\r"));
    ++asked;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string out = s.RecentText(0);
      int n = 0;
      for (size_t at = out.find("enter to confirm"); at != std::string::npos;
           at = out.find("enter to confirm", at + 1)) {
        ++n;
      }
      return n == asked;
    }));
  };
  ask();
  EXPECT_TRUE(WaitUntil([&] { return s.status().first == Status::kWaiting; }));
  // Enter answers it; what the program prints next is no question.
  const int64_t before = s.Written();
  ASSERT_TRUE(s.WriteString("\r"));
  EXPECT_EQ(s.status().first, Status::kIdle);
  ASSERT_TRUE(WaitUntil([&] { return s.Written() > before; }));
  (void)s.ReadScreenTail();
  EXPECT_EQ(s.status().first, Status::kIdle);
  // Asked again, and the agent reports a turn: the event decides from then on.
  ask();
  EXPECT_TRUE(WaitUntil([&] { return s.status().first == Status::kWaiting; }));
  s.ApplyEvent(Ev("UserPromptSubmit"));
  EXPECT_EQ(s.status().first, Status::kWorking);
  s.ApplyEvent(Ev("Stop"));
  ASSERT_EQ(s.status().first, Status::kIdle);
  ASSERT_TRUE(s.WriteString("\r"));
  ask();
  (void)s.ReadScreenTail();
  EXPECT_EQ(s.status().first, Status::kIdle);
  (void)s.Close();
}

}  // namespace
}  // namespace quillmoor::session
