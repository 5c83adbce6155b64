/*
 * Drives the register of background work through a real Session on a fake clock, and checks the
 * JSON view separately on values built by hand. Each register test starts items, moves the clock
 * or sends an event or a list, and then compares the running items, the ended items with their
 * evidence, the log lines and the number of change notices. Because time moves only through
 * Advance, the limits of 30 and 2 minutes can be tested exactly. FlushNotices goes before each
 * reading of the notice count, so that earlier notices are not charged to the step under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/json.h"
#include "session/background_view.h"
#include "session/session.h"
#include "session/wait_test.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A pane whose program does nothing, on a fake clock, logging debug entries.
struct Pane {
  base::FakeClock clock;
  std::atomic<int> changes{0};
  std::vector<std::string> logged;
  // Declared last and so destroyed first, while the clock, counter and log that its callbacks
  // point to still exist.
  std::unique_ptr<Session> s;

  Pane() {
    auto r = Session::Start({.ID = "b1",
                             .Argv = {"sleep", "1000"},
                             .OnChange = [this] { ++changes; },
                             .Clock = &clock,
                             .Logger =
                                 [this](std::string_view msg, const auto& kv) {
                                   std::string line(msg);
                                   for (const auto& [k, v] : kv) line += " " + k + "=" + v;
                                   logged.push_back(line);
                                 }});
    if (!r) {
      // A fatal ASSERT cannot be used in a constructor, so s stays null here and each test checks
      // p.s before going on.
      ADD_FAILURE() << r.error().Text();
      return;
    }
    s = std::move(*r);
  }
  ~Pane() {
    if (s) (void)s->Close();
  }
  // The ids come in the order of ListBackgroundWork: by start time, then by ID.
  std::vector<std::string> Running() {
    std::vector<std::string> ids;
    for (const auto& w : s->ListBackgroundWork()) ids.push_back(w.ID);
    return ids;
  }
  // Each entry reads as the id, a space and the evidence, oldest ending first.
  std::vector<std::string> Ended() {
    std::vector<std::string> out;
    for (const auto& e : s->ListBackgroundEnded()) out.push_back(e.Work.ID + " " + e.Evidence);
    return out;
  }
};

TEST(BackgroundTest, StartMergesAndReverifies) {
  Pane p;
  ASSERT_TRUE(p.s);
  const auto t0 = p.clock.Now();
  p.s->NoteBackgroundWork("PostToolUse", "start", "shell:1",
                          {.Type = "shell", .Description = "build", .Command = "make"});
  // One minute past the limit, so the refresh marks the item unverified while it still counts as
  // running.
  p.clock.Advance(31min);
  EXPECT_TRUE(p.s->RefreshBackground(p.clock.Now()));
  EXPECT_EQ(p.s->BackgroundVerified(), 0);
  EXPECT_EQ(p.s->BackgroundTasks(), 1);
  // Brings a description alone: the command and the start time must survive, and the new
  // confirmation clears the unverified mark.
  p.s->NoteBackgroundWork("PostToolUse", "start", "shell:1", {.Description = "build all"});
  auto w = p.s->ListBackgroundWork();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Since, t0);
  EXPECT_EQ(w[0].Info.Description, "build all");
  EXPECT_EQ(w[0].Info.Command, "make");
  EXPECT_EQ(w[0].ConfirmedBy, "its start");
  EXPECT_FALSE(w[0].Unverified);
  EXPECT_FALSE(w[0].Listed);
}

// Each kind of event gives its own evidence text; "Stop" has none of its own and falls back to its
// name.
TEST(BackgroundTest, EndsByEvent) {
  struct Case {
    std::string event, id, evidence;
  } cases[] = {
      {"PostToolUse", "shell:1", "ended: stopped by the agent (KillShell/TaskStop)"},
      {"SubagentStop", "agent:1", "ended: the subagent's SubagentStop hook"},
      {"UserPromptSubmit", "task:1", "ended: Claude Code's task notification"},
      {"Stop", "x:1", "ended: Stop"},
  };
  for (const auto& c : cases) {
    Pane p;
    ASSERT_TRUE(p.s);
    p.s->NoteBackground("SubagentStart", "start", "monitor:1");
    p.s->NoteBackground(c.event, "end", c.id);  // same bare id, another prefix
    EXPECT_TRUE(p.Running().empty()) << c.event;
    EXPECT_THAT(p.Ended(), ElementsAre("monitor:1 " + c.evidence));
    // Exactly one line: a start writes no log entry, and the end is logged under the stored id,
    // not the one in the event.
    EXPECT_THAT(p.logged,
                ElementsAre("background work ended work=monitor:1 evidence=" + c.evidence));
  }
  Pane p;
  ASSERT_TRUE(p.s);
  p.s->NoteBackground("SubagentStart", "start", "agent:1");
  FlushNotices();
  const int before = p.changes.load();
  // An empty id and an unknown action must both leave the register alone and send no notice.
  p.s->NoteBackground("SubagentStop", "end", "");
  p.s->NoteBackground("SubagentStop", "pause", "agent:1");
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before);
  EXPECT_THAT(p.Running(), ElementsAre("agent:1"));
}

// A list at the end of a turn renames, adds and ends items in one call.
TEST(BackgroundTest, EndByList) {
  Pane p;
  ASSERT_TRUE(p.s);
  const auto t0 = p.clock.Now();
  p.s->NoteBackground("SubagentStart", "start", "agent:7");
  p.s->NoteBackground("PostToolUse", "start", "shell:2");
  p.clock.Advance(1s);
  // The empty id is skipped. "task:7" matches "agent:7" by its bare id, "monitor:9" is new, and
  // "shell:2" is missing from the list and so ends.
  p.s->SetBackgroundWork({"task:7", "", "monitor:9"}, {{"monitor:9", {.Type = "monitor"}}});
  auto w = p.s->ListBackgroundWork();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].ID, "task:7");  // the same work under the listed id
  EXPECT_EQ(w[0].Since, t0);
  EXPECT_FALSE(w[0].Listed);
  EXPECT_EQ(w[1].ID, "monitor:9");
  EXPECT_TRUE(w[1].Listed);
  EXPECT_EQ(w[1].Since, p.clock.Now());
  EXPECT_EQ(w[1].ConfirmedBy, "Claude Code's list at the end of a turn");
  EXPECT_THAT(p.Ended(),
              ElementsAre("shell:2 ended: not in Claude Code's list of running work at the end "
                          "of a turn"));

  // The same list again changes nothing; an empty one ends everything.
  FlushNotices();
  const int before = p.changes.load();
  p.s->SetBackground({"task:7", "monitor:9"});
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before);
  p.s->SetBackground({});
  EXPECT_TRUE(p.Running().empty());
  // The two items ended just now and "shell:2" from before; the clock has not moved, so none has
  // expired.
  EXPECT_EQ(p.Ended().size(), 3u);
}

// Follows one item through aging, confirmation, ending and removal, with times set around each
// limit.
TEST(BackgroundTest, EndByAgeAndEvidence) {
  Pane p;
  ASSERT_TRUE(p.s);
  const auto t0 = p.clock.Now();
  p.s->NoteBackground("PostToolUse", "start", "shell:1");
  EXPECT_FALSE(p.s->EndBackgroundWorkSeen("shell:1", {}, "zero time"));
  EXPECT_FALSE(p.s->EndBackgroundWorkSeen("shell:1", t0 - 1s, "before it was seen"));
  // The start itself confirmed the item at t0, and an equal time is not later.
  EXPECT_FALSE(p.s->EndBackgroundWorkSeen("shell:1", t0, "not after its confirmation"));

  // A sign that is not newer is ignored; an old newer sign leaves it unverified.
  p.clock.Advance(40min);
  EXPECT_TRUE(p.s->RefreshBackground(p.clock.Now()));
  EXPECT_FALSE(p.s->RefreshBackground(p.clock.Now()));  // logs once
  EXPECT_FALSE(p.s->ConfirmBackgroundWork("shell:1", t0, "old"));
  EXPECT_FALSE(p.s->ConfirmBackgroundWork("agent:1", p.clock.Now(), "no such id"));
  // Accepted as newer than t0, but at t0 + 40min this sign is 35 minutes old, past the limit of
  // 30.
  EXPECT_TRUE(p.s->ConfirmBackgroundWork("shell:1", t0 + 5min, "log line"));
  EXPECT_TRUE(p.s->ListBackgroundWork()[0].Unverified);
  EXPECT_TRUE(p.s->ConfirmBackgroundWork("shell:1", p.clock.Now() - 1min, "fresh line"));
  EXPECT_FALSE(p.s->ListBackgroundWork()[0].Unverified);
  EXPECT_EQ(p.s->BackgroundVerified(), 1);

  // The id matches by its bare part "1", and the time is one minute after the last confirmation.
  EXPECT_TRUE(p.s->EndBackgroundWorkSeen("agent:1", p.clock.Now(), "ended: transcript"));
  EXPECT_THAT(p.Ended(), ElementsAre("shell:1 ended: transcript"));
  // One entry for turning unverified and one for the end; the second refresh added none.
  ASSERT_EQ(p.logged.size(), 2u);
  EXPECT_THAT(p.logged[0], ::testing::StartsWith("background work unverified work=shell:1 "));
  // The line was written before the later confirmations, so it still names the start.
  EXPECT_THAT(p.logged[0], ::testing::EndsWith(" by=its start"));

  // Ended items are shown for 2 minutes, then dropped at the next refresh.
  p.clock.Advance(2min);
  // At an age of exactly 2 minutes the entry is hidden already, though still stored, which is why
  // the refresh after it reports a change.
  EXPECT_TRUE(p.Ended().empty());
  EXPECT_TRUE(p.s->RefreshBackground(p.clock.Now()));
}

// Ten items end at the same fake time, so the limit of eight does the trimming, not age: 0 and 1
// go, 2 to 9 stay.
TEST(BackgroundTest, KeepsTheNewestEightEndedAndSessionStartClears) {
  Pane p;
  ASSERT_TRUE(p.s);
  for (int i = 0; i < 10; ++i) {
    std::string id = "shell:" + std::to_string(i);
    p.s->NoteBackground("PostToolUse", "start", id);
    EXPECT_TRUE(p.s->EndBackgroundWork(id, "gone"));
  }
  auto ended = p.s->ListBackgroundEnded();
  ASSERT_EQ(ended.size(), 8u);
  EXPECT_EQ(ended.front().Work.ID, "shell:2");
  EXPECT_EQ(ended.back().Work.ID, "shell:9");

  FlushNotices();
  int before = p.changes.load();
  p.s->NoteBackground("SessionStart", "", "");
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before + 1);
  EXPECT_TRUE(p.s->ListBackgroundEnded().empty());
  before = p.changes.load();
  // The register is empty by now, so a second session start has nothing to clear and sends no
  // notice.
  p.s->NoteBackground("SessionStart", "", "");
  FlushNotices();
  EXPECT_EQ(p.changes.load(), before);
}

// The debug logger runs after the register's lock is let go, so it may read
// the session (under the lock it would deadlock).
TEST(BackgroundTest, LoggerMayReadTheSession) {
  base::FakeClock clock;
  std::vector<int> seen;
  std::unique_ptr<Session> s;
  auto r = Session::Start(
      {.ID = "b2",
       .Argv = {"sleep", "1000"},
       .Clock = &clock,
       .Logger = [&](std::string_view, const auto&) { seen.push_back(s->BackgroundTasks()); }});
  ASSERT_TRUE(r);
  s = std::move(*r);
  s->NoteBackground("SubagentStart", "start", "agent:1");
  s->NoteBackground("SubagentStart", "start", "agent:2");
  s->NoteBackground("SubagentStop", "end", "agent:1");
  // The ended item has left the register before the logger runs, so it sees one running item, not
  // two.
  EXPECT_EQ(seen, std::vector<int>{1});
  clock.Advance(31min);
  EXPECT_TRUE(s->RefreshBackground(clock.Now()));
  // The entry for "agent:2" turning unverified; stale work still counts as running.
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
  (void)s->Close();
}

// Builds the items by hand to pin down which members appear, which are left out, and how long
// texts are cut.
TEST(BackgroundViewTest, MembersForThePane) {
  EXPECT_FALSE(BackgroundView(0, 0, {}, {}));
  base::Clock::WallTime t(std::chrono::seconds(1'700'000'000));
  BackgroundWork agentWork{.ID = "agent:a1",
                           .Info = {.AgentType = "Explore", .Description = std::string(300, 'd')},
                           .Since = t,
                           .Confirmed = t + 1s,
                           .ConfirmedBy = "its start",
                           .Unverified = true};
  BackgroundWork task{.ID = "task:t1", .Since = t, .Listed = true};
  BackgroundEnded done{.Work = {.ID = "shell:s1",
                                .Info = {.Type = "shell", .Command = "make"},
                                .Since = t,
                                .Confirmed = t,
                                .ConfirmedBy = "its start"},
                       .Evidence = "ended: Stop",
                       .At = t + 2s};
  auto v = BackgroundView(2, 1, {agentWork, task}, {done});
  ASSERT_TRUE(v);
  EXPECT_EQ(base::MarshalCompact((*v)["background"]), "2");
  EXPECT_EQ(base::MarshalCompact((*v)["backgroundUnverified"]), "1");
  const auto& w0 = (*v)["backgroundWork"][0];
  EXPECT_EQ(w0["id"], "a1");
  // Type is empty, so the kind comes from the prefix "agent" of the id.
  EXPECT_EQ(w0["kind"], "subagent");
  // 197 letters and the three bytes of the ellipsis.
  EXPECT_EQ(w0["description"].get<std::string>().size(), 200u);
  EXPECT_TRUE(w0["description"].get<std::string>().ends_with("…"));
  EXPECT_EQ(w0["since"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(w0["confirmed"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(w0["unverified"], true);
  // The prefix "task" gives no kind, and a confirmation never set is left out. Comparing the whole
  // text also fixes the order of the members.
  EXPECT_EQ(base::MarshalCompact((*v)["backgroundWork"][1]),
            R"({"id":"t1","since":"2023-11-14T22:13:20Z","listed":true})");
  // An ended item shows its evidence and end time in place of its confirmation, even though one is
  // set.
  EXPECT_EQ(base::MarshalCompact((*v)["backgroundEnded"][0]),
            R"({"id":"s1","kind":"shell","command":"make","since":"2023-11-14T22:13:20Z",)"
            R"("evidence":"ended: Stop","ended":"2023-11-14T22:13:22Z"})");
}

}  // namespace
}  // namespace quillmoor::session
