#include "team/writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/fs.h"
#include "base/worker_pool.h"
#include "store/store.h"
#include "team/events.h"
#include "team/files.h"
#include "team/messages.h"
#include "team/test_util.h"
#include "testsupport/run_again.h"
#include "testsupport/temp_state.h"

namespace quillmoor::team {
namespace {

namespace fs = std::filesystem;

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

Sender sender(const std::string& pane) {
  Sender s;
  s.Pane = pane;
  s.Name = pane;
  return s;
}

// A runner whose jobs wait until the test runs them, so that what one pass
// takes in can be seen.
struct HeldRunner {
  std::deque<std::function<void()>> jobs;
  Writer::Runner runner() {
    return [this](std::function<void()> job) {
      jobs.push_back(std::move(job));
      return true;
    };
  }
  void RunAll() {
    while (!jobs.empty()) {
      auto job = std::move(jobs.front());
      jobs.pop_front();
      job();
    }
  }
};

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseUTC();
    store::resetForTest();
    messages = state.root() + "/messages.json";
    events = state.root() + "/team-events.jsonl";
  }
  void TearDown() override {
    store::SetWriteFault({});
    store::resetForTest();
  }
  // Connects the store's callbacks to the log and the writer as the
  // workspace does.
  void Wire(Store& s, EventLog& log, Writer& w) {
    s.OnEvent([&log, &w](const Event& e) {
      log.Append(e);
      w.EventsAppended();
    });
    s.OnChange([&w] { w.MessagesChanged(); });
  }
  testsupport::TempState state;
  base::FakeClock clock;
  std::string messages, events;
};

TEST_F(WriterTest, FilesFollowTheStoreAndEventsAreAppendedUntilTheLogDropsLines) {
  Store s(&clock);
  EventLog log;
  HeldRunner held;
  Writer w(s, log, messages, events, held.runner());
  Wire(s, log, w);

  ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "first"));
  held.RunAll();
  EXPECT_EQ(fileBytes(messages), *s.Snapshot());
  EXPECT_EQ(fileBytes(events), log.Encode());
  const ino_t first = inodeOf(events);

  // Events while the log keeps every line: the same file, grown at its end.
  struct Step {
    const char* what;
    std::function<void()> act;
  };
  std::vector<Step> steps = {
      {"a second message", [&] { ASSERT_TRUE(s.Send(sender("p-b"), "p-a", "second")); }},
      {"a read", [&] { ASSERT_TRUE(s.Read("p-b", 1)); }},
      {"a stamp", [&] { s.MarkNotified("p-a", {2}); }},
      {"a seen mark (no event)", [&] { ASSERT_TRUE(s.MarkSeen("p-a", 2)); }},
      {"a forgotten inbox", [&] { s.Forget("p-b"); }},
      {"up to the line cap in one batch",
       [&] {
         for (size_t i = log.Events().size(); i < kMaxEventLines; ++i) {
           ASSERT_TRUE(s.Send(sender("p-c"), "p-d" + std::to_string(i % 50), "x"));
         }
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    held.RunAll();
    EXPECT_EQ(fileBytes(messages), *s.Snapshot());
    EXPECT_EQ(fileBytes(events), log.Encode());
    EXPECT_EQ(inodeOf(events), first);
  }
  EXPECT_EQ(log.Events().size(), kMaxEventLines);

  // Past the cap the log drops its oldest line: the file is rewritten to
  // the log's lines, never longer than the cap.
  ASSERT_TRUE(s.Send(sender("p-c"), "p-e", "one past the cap"));
  held.RunAll();
  EXPECT_EQ(log.Events().size(), kMaxEventLines);
  EXPECT_EQ(fileBytes(events), log.Encode());
  EXPECT_NE(inodeOf(events), first);
  EXPECT_EQ(fileBytes(messages), *s.Snapshot());
}

TEST_F(WriterTest, ChangesToldWhileAPassWaitsAreWrittenByThatOnePass) {
  Store s(&clock);
  EventLog log;
  HeldRunner held;
  Writer w(s, log, messages, events, held.runner());
  Wire(s, log, w);

  for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "m" + std::to_string(i)));
  EXPECT_FALSE(fs::exists(messages));  // nothing written by the senders
  EXPECT_EQ(held.jobs.size(), 1u);
  held.RunAll();
  EXPECT_EQ(w.Passes(), 1u);
  EXPECT_EQ(fileBytes(messages), *s.Snapshot());
  EXPECT_EQ(fileBytes(events), log.Encode());
  EXPECT_EQ(log.Events().size(), 40u);

  // A later change starts a pass of its own.
  ASSERT_TRUE(s.Read("p-b", 3));
  ASSERT_EQ(held.jobs.size(), 1u);
  held.RunAll();
  EXPECT_EQ(w.Passes(), 2u);
  EXPECT_EQ(fileBytes(messages), *s.Snapshot());
  EXPECT_EQ(fileBytes(events), log.Encode());

  // A sender waiting for its event appends it itself while the pass waits;
  // the pass then syncs it and writes the messages.
  ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "answered"));
  w.WaitEvents();
  EXPECT_EQ(held.jobs.size(), 1u);
  EXPECT_EQ(fileBytes(events), log.Encode());
  EXPECT_NE(fileBytes(messages), *s.Snapshot());
  held.RunAll();
  EXPECT_EQ(fileBytes(messages), *s.Snapshot());
}

TEST_F(WriterTest, FlushWritesWhatARunnerNeverRan) {
  struct Case {
    const char* name;
    bool accepts;  // true: takes the job and drops it unrun; false: refuses
  };
  for (const Case& c : {Case{"dropped", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(messages);
    fs::remove(events);
    Store s(&clock);
    EventLog log;
    Writer w(s, log, messages, events, [&c](std::function<void()> job) {
      job = nullptr;  // destroyed unrun
      return c.accepts;
    });
    Wire(s, log, w);
    ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "kept"));
    if (c.accepts) {
      EXPECT_FALSE(fs::exists(messages));
    }
    w.Flush();
    EXPECT_EQ(fileBytes(messages), *s.Snapshot());
    EXPECT_EQ(fileBytes(events), log.Encode());
  }
}

TEST_F(WriterTest, ATornLastLineFromAnEarlierRunIsRewrittenAway) {
  {
    Store s(&clock);
    EventLog log;
    Writer w(s, log, messages, events, {});
    Wire(s, log, w);
    ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "one"));
  }
  // A kill in the middle of an append leaves part of a line.
  {
    std::ofstream out(events, std::ios::app | std::ios::binary);
    out << R"({"kind":"delivery","id":1,"ti)";
  }
  Store s(&clock);
  EventLog log;
  ASSERT_TRUE(LoadMessages(s, messages));
  ASSERT_TRUE(LoadEvents(log, events));
  EXPECT_EQ(log.Events().size(), 1u);
  Writer w(s, log, messages, events, {});
  Wire(s, log, w);
  ASSERT_TRUE(s.Read("p-b", 1));
  EXPECT_EQ(fileBytes(events), log.Encode());
  EXPECT_EQ(log.Events().size(), 2u);
}

TEST_F(WriterTest, WaitEventsReturnsOnceTheEventIsInTheFile) {
  base::WorkerPool pool({.threads = 1, .queue = 8});
  Store s(&clock);
  EventLog log;
  Writer w(s, log, messages, events, [&pool](std::function<void()> job) {
    return pool.Submit(std::move(job));
  });
  Wire(s, log, w);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "m"));
    w.WaitEvents();
    EventLog read;
    read.Load(fileBytes(events));
    auto got = read.Events();
    ASSERT_EQ(got.size(), static_cast<size_t>(i));
    EXPECT_EQ(got.back().ID, i);
  }
  w.Flush();
  EXPECT_EQ(fileBytes(messages), *s.Snapshot());
}

TEST(SkipLostMessages, RaisesTheNextIdPastMessagesTheFileNeverHeld) {
  struct Case {
    const char* name;
    std::vector<int64_t> logged;  // ids of "message" lines
    int64_t next;                 // the store's next id after loading
    int lost;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"none logged", {}, 4, 0, 4},
      {"all held", {1, 2, 3}, 4, 0, 4},
      {"one lost", {1, 2, 3, 4}, 4, 1, 5},
      {"two lost, out of order", {1, 6, 4}, 4, 2, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.Skip(c.next);
    EventLog log;
    for (int64_t id : c.logged) {
      Event e;
      e.Kind = "message";
      e.ID = id;
      log.Append(e);
    }
    Event d;  // delivery lines never count
    d.Kind = "delivery";
    d.ID = 99;
    d.State = "read";
    log.Append(d);
    EXPECT_EQ(SkipLostMessages(s, log), c.lost);
    EXPECT_EQ(s.Next(), c.want);
  }
}

// The process KilledWhileWritingTheMessages starts: sends three messages and
// flushes, then a fourth, whose messages.json write is killed at the step
// QM_KILL_STEP once its event is in the log.
TEST_F(WriterTest, KilledWriter) {
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by KilledWhileWritingTheMessages";
  const std::string dir = base::Getenv("QM_TEAM_DIR");
  const std::string step = base::Getenv("QM_KILL_STEP");
  base::WorkerPool pool({.threads = 1, .queue = 8});
  Store s;
  EventLog log;
  Writer w(s, log, dir + "/messages.json", dir + "/team-events.jsonl",
           [&pool](std::function<void()> job) { return pool.Submit(std::move(job)); });
  Wire(s, log, w);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "kept"));
  w.Flush();
  store::SetWriteFault([step](std::string_view at, const std::string& tmp) -> base::Status {
    if (at == step && tmp.find("messages.json") != std::string::npos) ::raise(SIGKILL);
    return base::Ok();
  });
  ASSERT_TRUE(s.Send(sender("p-a"), "p-b", "answered, then killed"));
  w.WaitEvents();  // where the sender is answered
  w.Flush();
  ADD_FAILURE() << "the write was not killed";
}

TEST_F(WriterTest, KilledWhileWritingTheMessages) {
  for (const char* step : {"write", "rename"}) {
    SCOPED_TRACE(step);
    const std::string dir = state.root() + "/" + step;
    ASSERT_TRUE(base::MkdirAll(dir, 0700));
    pid_t pid = testsupport::SpawnTest("WriterTest.KilledWriter",
                                       {"QM_TEAM_DIR=" + dir, std::string("QM_KILL_STEP=") + step});
    ASSERT_GT(pid, 0);
    const int status = testsupport::WaitSpawned(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer " << testsupport::HowItEnded(status);

    // Both files whole: the messages as they were before the killed write,
    // the event log with the answered message, whose loss is told.
    Store s;
    EventLog log;
    bool unreadable = true;
    ASSERT_TRUE(LoadMessages(s, dir + "/messages.json", &unreadable));
    EXPECT_FALSE(unreadable);
    ASSERT_TRUE(LoadEvents(log, dir + "/team-events.jsonl"));
    EXPECT_EQ(s.List("p-b", true).size(), 3u);
    EXPECT_EQ(log.Events().size(), 4u);
    EXPECT_EQ(SkipLostMessages(s, log), 1);
    auto next = s.Send(sender("p-a"), "p-b", "after the restart");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ID, 5);
  }
}

}  // namespace
}  // namespace quillmoor::team
