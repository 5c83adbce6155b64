#include "session/screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "session/session.h"
#include "session/wait_test.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(StripANSITest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc\rX", "X"},
      {"abc\r\ndef", "abc\ndef"},
      {"ab\bc", "ac"},
      {"a\x1b[3Cb", "a   b"},
      {"one\ntwo\x1b[1Athree", "three"},
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"x\x1b(Bz", "xz"},
      {std::string("a\x07\x00"
                   "b",
                   4),
       "ab"},
      {"é\bx", "x"},
      {"ab\b\b\bc", "c"},           // never before the line start
      {"one\nab\b\b\b", "one\n"},   // nor into the line above
      {"abc\r\b", "abc"},           // a back space after CR does nothing
      {"abcdef\x1b[2D!", "abcd!"},  // back two
      {"abc\x1b[D\x1b[0D", "a"},    // back at least one
      {"abcdef\x1b[3G!", "ab!"},    // column 3
      {"ab\x1b[5GX", "ab  X"},      // padded to the column
      {"abc\x1b[2K", ""},           // erase the whole line
      {"abc\r\x1b[K", ""},          // erase after a carriage return
      {"abc\x1b[K", "abc"},         // erase to the end: nothing to cut
      {"abc\x1b[H", "abc\n"},       // a jump starts a new line
      {"abc\n\x1b[2J", "abc\n"},    // but not twice
      {"x\x1b[999Cy", "x" + std::string(500, ' ') + "y"},
      {"a\nb\nc\x1b[5Ad", "d"},  // up no further than the top
      {"line\rnew\r\nnext", "new\nnext"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Text is written a run at a time; a run must act exactly as its bytes would
// one by one: a pending carriage return cuts the line once, before the run,
// and DEL and UTF-8 bytes are text.
TEST(StripANSITest, RunsOfText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {std::string(100, 'x') + "\r" + "y", "y"},
      {"abc\rwörld and more", "wörld and more"},
      {"ab\x7f"
       "cd",
       "ab\x7f"
       "cd"},
      {"old text\r\x1b[32mnew\x1b[0m text", "new text"},
      {"one\ntwo\rthree\r\nfour", "one\nthree\nfour"},
      {"tab\tand\ttext\rX", "X"},
      {"a long line of text\x1b[5Dend", "a long line ofend"},
      {"\x1b]0;a title with text\x07shown", "shown"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripANSI(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(CutInputTest, PartialLinesAndRunes) {
  EXPECT_EQ(dropPartialLine("cut\nwhole\n"), "whole\n");
  EXPECT_EQ(dropPartialLine("no line feed"), "no line feed");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x80\xa9"
       "abc",
       "abc"},                 // cut at the front
      {"abc\xe2\x82", "abc"},  // three-byte sequence missing its last byte
      {"abc\xe2", "abc"},      // only the lead byte
      {"abc\xe2\x82\xac", "abc\xe2\x82\xac"},
      {"abc\xe0\x80", "abc\xe0\x80"},  // invalid so far: left alone
      {"abc\xf0\x9f\x98", "abc"},      // four-byte sequence cut
      {"abc", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimPartialRunes(c.in), c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(MatchPatternsTest, ReadsUpwardsUntilALineMatches) {
  const std::vector<std::string> waiting = {"do you want"};
  const std::vector<std::string> idle = {"ready>"};
  struct Case {
    std::string text;
    PatternMatch want;
  } cases[] = {
      {"work\nDo you want to proceed?\n\n", PatternMatch::kWaiting},
      {"Do you want to proceed?\n 1. yes\n 2. no\n", PatternMatch::kWaiting},
      {"old Do you want\nREADY>  \n", PatternMatch::kIdle},
      {"ready> do you want\n", PatternMatch::kWaiting},
      {"nothing\nat all\n", PatternMatch::kNone},
      {"", PatternMatch::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(matchPatterns(c.text, waiting, idle), c.want) << c.text;
}

TEST(TailTextTest, LastTwelveNonEmptyLines) {
  std::string out;
  for (int i = 1; i <= 20; ++i) out += "line " + std::to_string(i) + "  \r\n";
  out += "\r\n\r\n   \r\n";
  std::string want;
  for (int i = 9; i <= 20; ++i) want += (i > 9 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(tailText(out, false), want);
  EXPECT_EQ(tailText("partial\nwhole\n", true), "whole");
  EXPECT_EQ(tailText("\n\n  \n", false), "");
}

// A pane of an agent without events, on a fake clock. Its program traps
// SIGWINCH to print on a resize, so a test can make it print without typing.
struct ScreenPane {
  base::FakeClock clock;
  std::atomic<int> changes{0};
  std::unique_ptr<Session> s;

  explicit ScreenPane(const std::string& script, Kind kind = KindAgent,
                      agent::Patterns patterns = {}) {
    agent::Spec spec;
    spec.Patterns = std::move(patterns);
    auto r = Session::Start({.ID = "s1",
                             .Kind = kind,
                             .Spec = spec,
                             .Argv = {"sh", "-c", "stty -echo; " + script},
                             .OnChange = [this] { ++changes; },
                             .Clock = &clock});
    if (!r) {
      ADD_FAILURE() << r.error().Text();
      return;
    }
    s = std::move(*r);
  }
  ~ScreenPane() {
    if (s) (void)s->Close();
  }
  Status St() { return s->status().first; }
  // Waits for the text on the screen, then lets the screen reader catch up
  // with it (reading the tail does), so that the status reflects it.
  bool Shows(const std::string& text) {
    if (!WaitUntil([&] { return s->RecentText(0).find(text) != std::string::npos; })) return false;
    (void)s->ReadScreenTail();
    return true;
  }
  // Lets the quiet settle run out.
  void Quiet() {
    clock.WaitForSleepers(1);
    clock.Advance(3s);
  }
};

constexpr const char* kTrapWinch = "trap 'printf \"%s\" \"$MSG\"' WINCH; ";

TEST(ScreenRulesTest, BannerThenQuietTurnsIdleThenOutputWorks) {
  ScreenPane p("echo banner; while read l; do echo \"got $l\"; done");
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.Shows("banner"));
  EXPECT_EQ(p.St(), Status::kStarting);  // the program's own start-up drawing
  p.Quiet();
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));

  ASSERT_TRUE(p.s->WriteString("x\r"));
  ASSERT_TRUE(p.Shows("got x"));
  EXPECT_EQ(p.St(), Status::kWorking);
  p.Quiet();
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));
  EXPECT_FALSE(p.s->HooksReported());
}

// A wall clock set back while a pane works must not hold the pane "working"
// until the clock has caught up again: the settle still comes 3 s after the
// output stopped.
TEST(ScreenRulesTest, AClockSetBackStillSettlesAfterTheQuiet) {
  ScreenPane p("echo banner; while read l; do echo \"got $l\"; done");
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.Shows("banner"));
  p.Quiet();
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));
  ASSERT_TRUE(p.s->WriteString("x\r"));
  ASSERT_TRUE(p.Shows("got x"));
  ASSERT_EQ(p.St(), Status::kWorking);
  ExpectSettleAfterClockSetBack(p.clock, 3s, [&] { return p.St() == Status::kIdle; });
}

TEST(ScreenRulesTest, OutputRightAfterAResizeIsARedraw) {
  ScreenPane p(std::string(kTrapWinch) + "MSG=redraw; echo up; while :; do sleep 0.02; done");
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.Shows("up"));
  p.clock.WaitForSleepers(1);
  p.clock.Advance(6s);  // past the start-up window; the settle turns the pane idle
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));
  const int64_t before = p.s->Written();
  p.s->Resize(100, 30);
  ASSERT_TRUE(WaitUntil([&] { return p.s->Written() > before; }));
  (void)p.s->ReadScreenTail();
  EXPECT_EQ(p.St(), Status::kIdle);
}

TEST(ScreenRulesTest, Bell) {
  const std::string script = std::string(kTrapWinch) +
                             "MSG=$(printf 'again\\a'); printf 'hello\\a'; "
                             "while :; do sleep 0.02; done";
  {
    ScreenPane p(script);
    ASSERT_TRUE(p.s);
    ASSERT_TRUE(p.Shows("hello"));
    EXPECT_EQ(p.St(), Status::kStarting);  // a bell in the first 5 s, nobody typed
    p.clock.WaitForSleepers(1);
    p.clock.Advance(6s);
    ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));
    p.s->Resize(90, 30);
    ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kWaiting; }));
  }
  {
    ScreenPane p(script, KindShell);
    ASSERT_TRUE(p.s);
    ASSERT_TRUE(p.Shows("hello"));
    p.clock.WaitForSleepers(1);
    p.clock.Advance(6s);
    ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));
    p.s->Resize(90, 30);
    ASSERT_TRUE(p.Shows("again"));
    EXPECT_EQ(p.St(), Status::kIdle);  // a shell's bell is nobody's question
  }
}

TEST(ScreenRulesTest, PhrasesAndTheAnswer) {
  agent::Patterns pats{.Waiting = {"  Do You Want "}, .Idle = {"ready>"}};
  ScreenPane p(std::string(kTrapWinch) +
                   "MSG=$(printf 'ready> \\a'); "
                   "printf 'Do you want to proceed?\\r\\nnothing here\\r\\n'; read x; "
                   "printf 'fine\\r\\n'; while :; do sleep 0.02; done",
               KindAgent, pats);
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kWaiting; }));

  // The answer turns it working; the old question no longer counts.
  ASSERT_TRUE(p.s->WriteString("y\r"));
  EXPECT_EQ(p.St(), Status::kWorking);
  ASSERT_TRUE(p.Shows("fine"));
  EXPECT_EQ(p.St(), Status::kWorking);
  p.Quiet();
  ASSERT_TRUE(WaitUntil([&] { return p.St() == Status::kIdle; }));

  // An idle phrase with a bell stays idle: the bell does not apply.
  p.clock.Advance(6s);
  p.s->Resize(90, 30);
  ASSERT_TRUE(p.Shows("ready>"));
  EXPECT_EQ(p.St(), Status::kIdle);
}

TEST(ScreenRulesTest, EventsEndScreenReading) {
  ScreenPane p("while read l; do printf 'got %s\\a\\r\\n' \"$l\"; done");
  ASSERT_TRUE(p.s);
  p.s->ApplyEvent({.Name = "UserPromptSubmit"});
  EXPECT_EQ(p.St(), Status::kWorking);
  p.s->ApplyEvent({.Name = "Stop"});
  ASSERT_TRUE(p.s->WriteString("x\r"));  // typed: the bell rule would apply
  ASSERT_TRUE(p.Shows("got x"));
  EXPECT_EQ(p.St(), Status::kIdle);
}

TEST(ScreenTailTest, LastLinesAndWakeReading) {
  ScreenPane p("printf 'one\\r\\ntwo   \\r\\n\\r\\n> \\r\\n\\r\\n'; while :; do sleep 1; done");
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.Shows(">"));
  auto tail = p.s->ReadScreenTail();
  EXPECT_THAT(tail.Lines, ElementsAre("one", "two", "", ">"));
  auto w = p.s->ReadWakeReading();
  EXPECT_EQ(w.Verdict, agent::WakeVerdict::kUnknown);  // no rule
  EXPECT_EQ(w.Version, "");
  EXPECT_EQ(p.s->LastUserInput(), base::Clock::WallTime{});
  ASSERT_TRUE(p.s->WriteStringFrom(InputQuillmoor, "hi"));
  EXPECT_EQ(p.s->LastQuillmoorInput(), p.clock.Now());
  EXPECT_EQ(p.s->LastUserInput(), base::Clock::WallTime{});
}

TEST(ScreenTailTest, WakeRuleJudgesTheTail) {
  agent::Spec spec;
  agent::WakeRule rule;
  rule.Version = "v1";
  rule.Tested = true;
  rule.Prompts = {"you >"};
  rule.Source = "built-in";
  spec.Wake = rule;
  base::FakeClock clock;
  auto r = Session::Start({.ID = "w",
                           .Spec = spec,
                           .Argv = {"sh", "-c", "printf 'done\\r\\nyou > '; sleep 100"},
                           .Clock = &clock});
  ASSERT_TRUE(r);
  auto& s = **r;
  ASSERT_TRUE(WaitUntil([&] { return s.RecentText(0).find("you >") != std::string::npos; }));
  auto w = s.ReadWakeReading();
  EXPECT_EQ(w.Verdict, agent::WakeVerdict::kOk);
  EXPECT_EQ(w.Prompt, "you >");
  EXPECT_EQ(w.Version, "v1");
  EXPECT_EQ(w.Source, "built-in");
  (void)s.Close();
}

// While the tail is watched, output that leaves the bottom lines as they were
// keeps ChangedAt; the first chunk more than 30 s after the last ask ends the
// watch, and the next ask starts it again from the last output.
TEST(ScreenTailTest, WatchLastsThirtySecondsAfterTheLastAsk) {
  ScreenPane p(
      "echo ready; "
      "while read l; do if [ \"$l\" = s ]; then printf '\\033[0m'; else echo \"got $l\"; fi; "
      "done");
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.Shows("ready"));                  // no longer echoing what is typed
  p.s->ApplyEvent({.Name = "UserPromptSubmit"});  // the screen rules stay out of the way
  (void)p.s->ReadScreenTail();
  auto type = [&](const std::string& line) {
    const int64_t before = p.s->Written();
    ASSERT_TRUE(p.s->WriteString(line + "\r"));
    ASSERT_TRUE(WaitUntil([&] { return p.s->Written() > before; }));
    (void)p.s->ReadScreenTail();  // the screen reader has seen it
  };

  p.clock.Advance(1s);
  type("a");
  const auto changed = p.clock.Now();
  p.clock.Advance(1s);
  type("s");  // a colour reset only: the tail reads the same
  auto t = p.s->ReadScreenTail();
  EXPECT_THAT(t.Lines, ElementsAre("ready", "got a"));
  EXPECT_EQ(t.ChangedAt, changed);

  p.clock.Advance(31s);
  type("s");
  EXPECT_EQ(p.s->ReadScreenTail().ChangedAt, p.clock.Now());
}

TEST(RecentTextTest, NewestBytesFromALineStart) {
  ScreenPane p("printf 'first line\\r\\nsecond\\r\\n'; sleep 100");
  ASSERT_TRUE(p.s);
  ASSERT_TRUE(p.Shows("second"));
  EXPECT_EQ(p.s->RecentText(0), "first line\nsecond\n");
  EXPECT_EQ(p.s->RecentText(10), "second\n");
  EXPECT_EQ(p.s->RecentText(1000), "first line\nsecond\n");
}

}  // namespace
}  // namespace quillmoor::session
