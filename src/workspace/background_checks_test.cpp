/*
 * Exercises the background-work checks at two levels. The scan tests feed hand-written JSON lines
 * and temporary files straight to the scanning functions and compare the evidence as flat strings,
 * so one mismatch shows id, state, time and reason together. The pane tests drive a real Workspace
 * through hook events, then pass made-up times to DueBackgroundChecks and RunBackgroundCheck, so
 * minutes of backing off are covered without sleeping. A job has to be run before its pane can
 * come due again, and the next due time counts from the time given to that run.
 */
#include "workspace/background_checks.h"

#include <sys/stat.h>
#include <sys/time.h>

#include "base/json.h"
#include "workspace/test_fixture.h"

namespace quillmoor::workspace::fixture {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only well-formed times.
BgTime at(const std::string& rfc3339) { return base::ParseRFC3339(rfc3339)->ToSys(); }

// The doubled backslashes leave a literal \n in the text, which the JSON parser turns into a
// newline once the notice is spliced into a JSON string. The id and status go in unescaped, so
// they must hold no quotes or backslashes.
std::string notice(const std::string& id, const std::string& status) {
  return "<task-notification>\\n<task-id>" + id + "</task-id>\\n<status>" + status +
         "</status>\\n<summary>done</summary>\\n</task-notification>";
}

// A zero time prints as "-". The reason of a finished piece itself starts with "ended:", which is
// why expected strings read "b1 ended <time> ended: ...".
std::vector<std::string> describe(const std::vector<backgroundEvidence>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) {
    out.push_back(e.id + (e.ended ? " ended " : " alive ") +
                  (e.at == BgTime{} ? "-" : base::FormatRFC3339(base::Time::FromSysUTC(e.at))) +
                  " " + e.what);
  }
  return out;
}

// The views borrow from the strings in lines, which must live until the scan returns; the evidence
// owns its ids and reasons, so it may outlive them.
std::vector<backgroundEvidence> scanLines(const std::vector<std::string>& lines,
                                          backgroundScan& scan) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return scanConversation(views, scan);
}

TEST(BackgroundScanTest, SignsInConversationLines) {
  // A bare member with no commas around it, to be spliced into an object. The half second shows
  // that fractions survive into the evidence time.
  const std::string ts = R"("timestamp":"2026-01-02T03:04:05.5Z")";
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  // In the stop case, one assistant line records tu1 for s9 and tu2 for t4. The failed result at
  // 03:05 drops tu2, so its later success at 03:07 finds nothing to end. The result for tu1 ends
  // s9 at 03:06, the time of the result and not of the call.
  std::vector<Case> cases = {
      {"a task notification in a user line, any letter case",
       {R"({"type":"user",)" + ts + R"(,"origin":{"kind":"task-notification"},"message":{"content":")" +
        notice("b1", "Completed") + R"("}})"},
       {"b1 ended 2026-01-02T03:04:05.5Z ended: its task notification (completed) is in the "
        "conversation"}},
      {"a running task says nothing",
       {R"({"type":"user",)" + ts + R"(,"origin":{"kind":"task-notification"},"message":{"content":[{"type":"text","text":")" +
        notice("b1", "running") + R"("}]}})"},
       {}},
      {"a notification in text blocks",
       {R"({"type":"user",)" + ts + R"(,"origin":{"kind":"task-notification"},"message":{"content":[{"type":"text","text":")" +
        notice("a7", "killed") + R"("}]}})"},
       {"a7 ended 2026-01-02T03:04:05.5Z ended: its task notification (killed) is in the "
        "conversation"}},
      {"a queued notification",
       {R"({"type":"attachment",)" + ts + R"(,"attachment":{"type":"queued_command","commandMode":"task-notification","prompt":")" +
        notice("q1", "failed") + R"("}})"},
       {"q1 ended 2026-01-02T03:04:05.5Z ended: its task notification (failed) is in the "
        "conversation"}},
      {"hand-backs, queued and delivered",
       {R"({"type":"attachment",)" + ts +
            R"(,"attachment":{"type":"queued_command","origin":{"handback":true,"senderTaskId":"h1"}}})",
        R"({"type":"user",)" + ts + R"(,"origin":{"handback":true,"senderTaskId":"h2"}})",
        R"({"type":"user",)" + ts + R"(,"origin":{"handback":false,"senderTaskId":"h3"}})"},
       {"h1 ended 2026-01-02T03:04:05.5Z ended: its hand-back is in the conversation",
        "h2 ended 2026-01-02T03:04:05.5Z ended: its hand-back is in the conversation"}},
      {"a stop call and its result; a failed one only forgets",
       {R"({"type":"assistant",)" + ts +
            R"(,"message":{"content":[{"type":"tool_use","id":"tu1","name":"KillShell","input":{"shell_id":"s9"}},{"type":"tool_use","id":"tu2","name":"TaskStop","input":{"task_id":"t4"}}]}})",
        R"({"type":"user","timestamp":"2026-01-02T03:05:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"tu2","is_error":true}]}})",
        R"({"type":"user","timestamp":"2026-01-02T03:06:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"tu1"}]}})",
        R"({"type":"user","timestamp":"2026-01-02T03:07:00Z","message":{"content":[{"type":"tool_result","tool_use_id":"tu2"}]}})"},
       {"s9 ended 2026-01-02T03:06:00Z ended: stopped with TaskStop/KillShell in the "
        "conversation"}},
      {"lines that are not JSON, or have the wrong types, are passed over",
       {"{not json handback", R"({"type":"user","origin":{"handback":"yes","senderTaskId":"x"}})",
        R"({"type":"user","origin":{"handback":true,"senderTaskId":7}})"},
       {}},
      {"a line without a time gives a zero time",
       {R"({"type":"user","origin":{"handback":true,"senderTaskId":"z1"}})"},
       {"z1 ended - ended: its hand-back is in the conversation"}},
  };
  for (const auto& c : cases) {
    // A fresh scan for each case, so a stop call learnt in one cannot answer a result in the next.
    backgroundScan scan;
    EXPECT_EQ(describe(scanLines(c.lines, scan)), c.want) << c.name;
    // Holds for the stop case too: a success and a failure both consume their entry.
    EXPECT_TRUE(scan.stops.empty()) << c.name;
  }
}

TEST(BackgroundScanTest, MonitorsWithATimeoutEndWhenItRunsOut) {
  backgroundScan scan;
  // The result is spliced in as raw JSON, so it can be an object or, as in the last line below, a
  // plain string.
  auto line = [](const std::string& result) {
    return R"({"type":"user","timestamp":"2026-01-02T03:00:00Z","toolUseResult":)" + result + "}";
  };
  // Learning a monitor is no evidence in itself, so the scan returns nothing. Just m1 qualifies:
  // m2 does not say it is non-persistent, m3 is persistent, m4 has a zero timeout, and the last
  // result is not an object.
  EXPECT_TRUE(scanLines({line(R"({"taskId":"m1","persistent":false,"timeoutMs":60000})"),
                         line(R"({"taskId":"m2","timeoutMs":60000})"),
                         line(R"({"taskId":"m3","persistent":true,"timeoutMs":60000})"),
                         line(R"({"taskId":"m4","persistent":false,"timeoutMs":0})"),
                         line(R"("plain text")")},
                        scan)
                  .empty());
  ASSERT_EQ(scan.monitors.size(), 1u);
  // The deadline is 03:00:00 plus 60000 ms, so 03:01:00. One second before it the monitor stays
  // recorded, which the next call relies on.
  EXPECT_TRUE(monitorsTimedOut(scan, at("2026-01-02T03:00:59Z")).empty());
  // The evidence carries the deadline, 03:01:00, and not the time of the call a second later.
  EXPECT_THAT(describe(monitorsTimedOut(scan, at("2026-01-02T03:01:01Z"))),
              ElementsAre("m1 ended 2026-01-02T03:01:00Z ended: its monitor timeout ran out"));
  // A reported monitor is forgotten, so the next check does not end it again.
  EXPECT_TRUE(scan.monitors.empty());
}

// A conversation line that ends a task, padded to a fixed length.
std::string paddedLine(const std::string& id, size_t len) {
  std::string line = R"({"type":"user","timestamp":"2026-01-02T03:04:05Z","origin":{"handback":true,"senderTaskId":")" +
                     id + R"("},"pad":")";
  // The 3 bytes kept back are the closing quote, brace and newline, which makes the line exactly
  // len bytes, newline included. len must be at least the text so far plus 3, because the
  // subtraction is unsigned.
  line.append(len - line.size() - 3, 'x');
  return line + "\"}\n";
}

// A line that says nothing of background work.
std::string fillerLine(size_t len) {
  std::string line = R"({"type":"assistant","pad":")";
  // The opening text is 27 bytes, so a 1024-byte line gets 1024 - 27 - 3 = 994 bytes of padding.
  line.append(len - line.size() - 3, 'y');
  return line + "\"}\n";
}

TEST(BackgroundScanTest, AFileIsReadFromItsTailFirstThenOnFromWhereTheLastReadStopped) {
  testsupport::TempState state;
  const std::string path = state.root() + "/c.jsonl";
  // 20 MiB of 1 KiB lines: the last 8 MiB start exactly at a line, which is
  // still taken for a partial line and skipped.
  std::string body;
  const size_t lines = 20 * 1024, window_start = 12 * 1024;
  body.reserve(lines * 1024);
  for (size_t i = 0; i < lines; ++i) {
    if (i == 100) {
      // Lies far before the window, so it must not turn up in the first read.
      body += paddedLine("early", 1024);
    } else if (i == window_start) {
      // Starts on the first byte of the window. The line after it, "second", is the first one that
      // has to be reported.
      body += paddedLine("first", 1024);
    } else if (i == window_start + 1) {
      body += paddedLine("second", 1024);
    } else if (i == lines - 1) {
      body += paddedLine("last", 1024);
    } else {
      body += fillerLine(1024);
    }
  }
  ASSERT_TRUE(base::WriteFile(path, body).has_value());
  backgroundScan scan;
  auto [first, offset] = scanConversationFile(path, 0, scan);
  std::vector<std::string> ids;
  for (const auto& e : first) ids.push_back(e.id);
  EXPECT_THAT(ids, ElementsAre("second", "last"));
  // The body ends in a newline, so no partial line is left and the offset reaches the end of the
  // file.
  EXPECT_EQ(offset, static_cast<int64_t>(body.size()));

  // Appended lines are read from where the last read stopped, and an
  // unfinished last line waits.
  std::string more = paddedLine("next", 200) + R"({"type":"user")";
  ASSERT_TRUE(base::AppendFile(path, more).has_value());
  auto [second, offset2] = scanConversationFile(path, offset, scan);
  EXPECT_THAT(describe(second),
              ElementsAre("next ended 2026-01-02T03:04:05Z ended: its hand-back is in the conversation"));
  // Just the 200 bytes of the complete line are consumed; the unfinished object after it stays
  // ahead of the offset.
  EXPECT_EQ(offset2, offset + 200);

  // A later read takes at most 4 MiB.
  std::string filler;
  // 6 MiB of lines, more than one later read may take.
  for (int i = 0; i < 6 * 1024; ++i) filler += fillerLine(1024);
  // The leading brace and newline complete the line left unfinished by the previous append.
  ASSERT_TRUE(base::AppendFile(path, "}\n" + filler).has_value());
  auto [third, offset3] = scanConversationFile(path, offset2, scan);
  EXPECT_LE(offset3 - offset2, 4 << 20);
  // The offset still stops at a line end. The completed line is 16 bytes, and 4095 lines of 1024
  // fit after it, giving 4193296, the one line end between the two bounds.
  EXPECT_GT(offset3 - offset2, (4 << 20) - 1024);

  // A file that shrank is read again from its start, stops forgotten.
  scan.stops["tu"] = "s1";
  // The file is now 300 bytes, far below offset3, and that is how the shrinking shows.
  ASSERT_TRUE(base::WriteFile(path, paddedLine("again", 300)).has_value());
  auto [fourth, offset4] = scanConversationFile(path, offset3, scan);
  EXPECT_EQ(describe(fourth).size(), 1u);
  EXPECT_EQ(offset4, 300);
  EXPECT_TRUE(scan.stops.empty());

  // A first read of a file within the first window: one unfinished line of
  // exactly 4 MiB is kept for the next read, not skipped as a full window.
  ASSERT_TRUE(base::WriteFile(path, std::string(4 << 20, 'x')).has_value());
  // 4 MiB is also the size of a later read's window, but with offset 0 the larger first window
  // applies, so the whole file has been seen and its line may still be growing.
  auto [unfinished, kept] = scanConversationFile(path, 0, scan);
  EXPECT_TRUE(unfinished.empty());
  EXPECT_EQ(kept, 0);

  // A missing file gives nothing and keeps the offset.
  auto [none, same] = scanConversationFile(state.root() + "/gone.jsonl", 42, scan);
  EXPECT_TRUE(none.empty());
  // Keeping the offset lets reading go on from there should the file come back.
  EXPECT_EQ(same, 42);
}

// Sets the modification time in whole seconds. The assertion returns from this helper alone, so a
// failure is recorded while the calling test goes on.
void touch(const std::string& path, BgTime when) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // utimes takes the access time first and the modification time second.
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

TEST(BackgroundScanTest, WorkFilesShowWhatEndedAndWhatIsStillBeingWritten) {
  testsupport::TempState state;
  // The project folder name and the conversation's base name, -work-p and s1, come back in the
  // path of the task outputs below, which is how outputs are found from a conversation path.
  const std::string home = state.root() + "/projects/-work-p";
  const std::string conv = home + "/s1.jsonl";
  const std::string tmp = state.root() + "/tmp";
  const std::string tasks = tmp + "/claude/-work-p/s1/tasks";
  ASSERT_TRUE(base::MkdirAll(home + "/s1/subagents", 0700).has_value());
  ASSERT_TRUE(base::MkdirAll(tasks, 0700).has_value());
  // The real clock, because files written below without a touch get the current time as their
  // modification time.
  const BgTime now = std::chrono::system_clock::now();

  // The blank line after the hand-back must be passed over when the last line is looked for.
  ASSERT_TRUE(base::WriteFile(home + "/s1/subagents/agent-a1.jsonl",
                              "{\"type\":\"assistant\"}\n{\"type\":\"user\",\"toolEndsTurn\":true,"
                              "\"timestamp\":\"2026-01-02T03:04:05Z\"}\n\n")
                  .has_value());
  ASSERT_TRUE(
      base::WriteFile(home + "/s1/subagents/agent-a2.jsonl", "{\"type\":\"assistant\"}\n").has_value());
  // Written 30 s ago, which still counts as being written; a3 below, at 10 minutes, does not.
  touch(home + "/s1/subagents/agent-a2.jsonl", now - 30s);
  ASSERT_TRUE(
      base::WriteFile(home + "/s1/subagents/agent-a3.jsonl", "{\"type\":\"assistant\"}\n").has_value());
  touch(home + "/s1/subagents/agent-a3.jsonl", now - 10min);
  // Freshly made but empty, so it says nothing about b1.
  ASSERT_TRUE(base::WriteFile(tasks + "/b1.output", "").has_value());
  ASSERT_TRUE(base::WriteFile(tasks + "/b2.output", "building\n").has_value());
  touch(tasks + "/b2.output", now - 10s);
  ASSERT_TRUE(base::WriteFile(tasks + "/b3.output", "old\n").has_value());
  // Has content, but 5 minutes is too old to show that the shell is alive.
  touch(tasks + "/b3.output", now - 5min);
  // a3 has a stale transcript and a fresh output, so the output has to be looked at as well.
  ASSERT_TRUE(base::WriteFile(tasks + "/a3.output", "still\n").has_value());
  // At 65 characters the id is passed over, even though a fresh output file exists under that
  // name.
  const std::string long_id(65, 'x');
  ASSERT_TRUE(base::WriteFile(tasks + "/" + long_id + ".output", "x\n").has_value());

  std::vector<session::BackgroundWork> work;
  // The prefix does not decide where to look: task:a2 is found by its transcript. b2 is listed
  // with and without a prefix, yet must be reported once.
  for (const std::string& id : std::vector<std::string>{"agent:a1", "task:a2", "agent:a3",
                                                         "shell:b1", "shell:b2", "shell:b3", "b2",
                                                         "shell:" + long_id}) {
    work.push_back({.ID = id});
  }
  auto ev = checkWorkFiles(conv, tmp, work, now);
  std::vector<std::string> got;
  for (const auto& e : ev) got.push_back(e.id + (e.ended ? " ended " : " alive ") + e.what);
  EXPECT_THAT(got, ElementsAre("a1 ended ended: its transcript ends on its hand-back",
                               "a2 alive its transcript is being written",
                               "a3 alive its output is being written",
                               "b2 alive its output is being written"))
      << base::Join(got, " | ");
  // An end is dated by the timestamp in the hand-back line, not by the file's modification time.
  EXPECT_EQ(ev[0].at, at("2026-01-02T03:04:05Z"));

  // A transcript whose last line is no hand-back, or a tail with no newline.
  EXPECT_EQ(subagentEnded(home + "/s1/subagents/agent-a2.jsonl"), BgTime{});
  EXPECT_EQ(subagentEnded(home + "/missing.jsonl"), BgTime{});
  // The hand-back text follows 300 KiB of filler on the same line, so it is not a line of its own
  // and must not count.
  ASSERT_TRUE(base::WriteFile(home + "/big.jsonl",
                              std::string(300 << 10, 'x') +
                                  "{\"type\":\"user\",\"toolEndsTurn\":true,"
                                  "\"timestamp\":\"2026-01-02T03:04:05Z\"}")
                  .has_value());
  EXPECT_EQ(subagentEnded(home + "/big.jsonl"), BgTime{});
}

// A Claude Code agent for the checks: the fixture program under the name
// whose conversations the Claude Code reader reads.
constexpr char kClaudeAgents[] = R"({
  "defaults": {"agent": "cc"},
  "agents": [{"id": "cc", "name": "CC", "exe": "claude", "caps": {"hooks": true, "transcript": true}},
             {"id": "fixture", "name": "Fixture", "exe": "fakeagent", "caps": {"hooks": true}}]
})";

// Sets up a workspace whose agent runs under the name claude, with one conversation file the tests
// can append to and a log they can inspect.
class BackgroundChecksTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    ASSERT_TRUE(base::WriteFile(bin_ + "/claude", kAgentScript, 0755).has_value());
    writeAgents(kClaudeAgents);
    conv_ = state_.root() + "/projects/-p/conv.jsonl";
    ASSERT_TRUE(base::MkdirAll(base::DirName(conv_), 0700).has_value());
    // Starts empty, so the first checks find a readable conversation without evidence.
    ASSERT_TRUE(base::WriteFile(conv_, "").has_value());
    // Points the lookup of task outputs into the test's own state folder, so real files on the
    // machine cannot add evidence. Held in a member to outlast SetUp.
    tmp_ = std::make_unique<agent::ScopedEnv>("TMPDIR", (state_.root() + "/tmp").c_str());
  }
  Workspace& makeChecked() {
    Options o;
    // Each pane gets the same conversation path whatever it asks for, so a test with several panes
    // must not expect separate conversations.
    o.conversations.Path = [this](const agent::Spec&, const std::string&) { return conv_; };
    // Flattens a message and its fields to "msg k=v k=v", the form the log assertions match.
    o.debug = [this](std::string_view msg, const auto& kv) {
      std::string line(msg);
      for (const auto& [k, v] : kv) line += " " + k + "=" + v;
      logged_.push_back(line);
    };
    return make(std::move(o));
  }
  // Makes the pane idle with one background shell of the given id.
  void idleWithShell(Workspace& ws, const Workspace::PaneRef& p, const std::string& id) {
    // Both events carry the launch value from the pane's environment, as the program running in
    // the pane would send it.
    std::string launch = envOf(p)["QUILLMOOR_LAUNCH"];
    hooks::Event start;
    start.SessionID = p->ID;
    start.Launch = launch;
    start.Name = "PostToolUse";
    start.Tool = "Bash";
    start.Background = "start";
    start.BackgroundID = id;
    start.StartInfo = hooks::BackgroundInfo{"shell", "", "run the server", "npm start"};
    // The order matters: the start event must register the shell while the turn is still running,
    // and the Stop event then makes the pane idle with that work still counted.
    ws.HandleHook(start);
    hooks::Event stop;
    stop.SessionID = p->ID;
    stop.Launch = launch;
    stop.Name = "Stop";
    ws.HandleHook(stop);
    ASSERT_EQ(ws.PaneStatus(p).first, session::Status::kIdle);
  }
  std::string conv_;
  std::unique_ptr<agent::ScopedEnv> tmp_;
  std::vector<std::string> logged_;
};

TEST_F(BackgroundChecksTest, AnIdlePaneIsCheckedLaterAndLessOftenUntilEvidenceEndsItsWork) {
  auto& ws = makeChecked();
  auto p = newPane(session::KindAgent);
  auto shell = newPane(session::KindShell);
  auto other = newPane(session::KindAgent, "fixture");
  idleWithShell(ws, p, "shell:b7");
  idleWithShell(ws, other, "shell:b8");
  // Taken after the hooks, so the work is never newer than the first check time.
  const BgTime t0 = std::chrono::system_clock::now();

  // The first check comes 45 s after the work was first seen idle; a pane of
  // an agent that is not Claude Code stays due and gets no job.
  EXPECT_TRUE(ws.DueBackgroundChecks(t0).empty());
  // The call at t0 set the due time; asking again must not push it back.
  EXPECT_TRUE(ws.DueBackgroundChecks(t0 + 44s).empty());
  auto jobs = ws.DueBackgroundChecks(t0 + 45s);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].PaneID, p->ID);
  // A running check is not handed out twice.
  EXPECT_TRUE(ws.DueBackgroundChecks(t0 + 46s).empty());

  // Without evidence the pauses double: 90 s, 180 s, then 360 s.
  BgTime now = t0 + 45s;
  // Checks run at t0 + 45, 135 and 315 s, and the last job is handed out at 675 s. Asking one
  // second before each due time proves the pause is not shorter.
  for (auto pause : {90s, 180s, 360s}) {
    // Running the job clears its running mark, without which the pane would never come due again.
    ws.RunBackgroundCheck(now, jobs[0]);
    EXPECT_TRUE(ws.DueBackgroundChecks(now + pause - 1s).empty());
    now += pause;
    jobs = ws.DueBackgroundChecks(now);
    ASSERT_EQ(jobs.size(), 1u);
  }

  // The task's notification is appended to its conversation: the next check
  // ends the work, at the notification's time.
  const std::string when = base::FormatRFC3339(base::Time::FromSysUTC(t0 + 1s));
  ASSERT_TRUE(base::AppendFile(conv_, R"({"type":"user","timestamp":")" + when +
                                          R"(","origin":{"kind":"task-notification"},"message":{"content":")" +
                                          notice("b7", "completed") + "\"}}\n")
                  .has_value());
  // Runs the job handed out at t0 + 675 s, which reads the line appended since the last read.
  ws.RunBackgroundCheck(now, jobs[0]);
  auto sess = ws.SessionOf(p);
  EXPECT_TRUE(sess->ListBackgroundWork().empty());
  ASSERT_EQ(logged_.size(), 1u);
  // The log names the bare id b7, although the work was registered as shell:b7.
  EXPECT_THAT(logged_[0], HasSubstr("background work ended by evidence pane=" + p->ID +
                                    " task=b7 evidence=ended: its task notification (completed)"));
  // No counted work left: nothing is due, and the record starts over.
  EXPECT_TRUE(ws.DueBackgroundChecks(now + 1h).empty());
  (void)shell;
}

// The pause must not stay long when fresh work joins old work, or the new shell would wait out a
// back-off it did not earn.
TEST_F(BackgroundChecksTest, NewWorkBringsTheNextCheckBackTo45Seconds) {
  auto& ws = makeChecked();
  auto p = newPane(session::KindAgent);
  idleWithShell(ws, p, "shell:b1");
  const BgTime t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(ws.DueBackgroundChecks(t0).empty());
  auto jobs = ws.DueBackgroundChecks(t0 + 45s);
  ASSERT_EQ(jobs.size(), 1u);
  ws.RunBackgroundCheck(t0 + 45s, jobs[0]);  // next at +135 s
  idleWithShell(ws, p, "shell:b2");
  // This call notices the new id, so the due time moves from +135 s to 60 + 45 = +105 s.
  EXPECT_TRUE(ws.DueBackgroundChecks(t0 + 60s).empty());  // seen now: due at +105 s
  EXPECT_TRUE(ws.DueBackgroundChecks(t0 + 104s).empty());
  EXPECT_EQ(ws.DueBackgroundChecks(t0 + 105s).size(), 1u);
}

}  // namespace
}  // namespace quillmoor::workspace::fixture
