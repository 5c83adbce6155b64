#include "session/session.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "session/wait_test.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<Session> MustStart(StartOptions o) {
  if (o.ID.empty()) o.ID = "p1";
  auto s = Session::Start(std::move(o));
  if (!s) ADD_FAILURE() << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

std::unique_ptr<Session> StartSh(const std::string& script, int cols = 80, int rows = 24) {
  return MustStart({.Argv = {"sh", "-c", script}, .Cols = cols, .Rows = rows});
}

// The whole output of a pane, read back as a full replay.
std::string Screen(Session& s) {
  Subscription sub = s.Subscribe();
  if (sub.id >= 0) s.Unsubscribe(sub.id);
  return sub.backlog;
}

bool WaitExited(Session& s) {
  return WaitUntil([&] { return s.Exited(); });
}

// Processes of session sid that have not ended (zombies waiting for their
// reaper do not count).
std::string LiveInSession(pid_t sid) {
  std::string cmd = "pgrep -s " + std::to_string(sid) + " -r R,S,D,T,t";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// ---- Start ----

TEST(SessionStartTest, TerminalSizeAtStartIsDefaultedAndClamped) {
  struct Case {
    int cols, rows;
    std::string want;
  };
  for (const Case& c : {Case{0, 0, "24 80"}, Case{5000, 100, "100 2000"}, Case{-3, 7, "7 80"}}) {
    auto s = StartSh("stty size", c.cols, c.rows);
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitExited(*s));
    EXPECT_THAT(Screen(*s), HasSubstr(c.want)) << c.cols << "x" << c.rows;
    auto [cols, rows] = s->Size();
    EXPECT_EQ(std::to_string(rows) + " " + std::to_string(cols), c.want);
  }
}

TEST(SessionStartTest, Failures) {
  testsupport::TempState state;
  std::string gone = state.root() + "/gone";
  ASSERT_TRUE(base::MkdirAll(gone, 0700));
  ASSERT_TRUE(base::Remove(gone));

  auto empty = Session::Start({.ID = "p9"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "session p9: no command to run");

  auto noDir = Session::Start({.ID = "p9", .Cwd = gone, .Argv = {"true"}});
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Text(),
            "the folder this pane works in is not there any more: put it back, or close the pane");

  auto missing = Session::Start({.ID = "p9", .Argv = {"no-such-program-qm"}});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("locate no-such-program-qm: "));
}

TEST(SessionStartTest, ProgramLeadsItsOwnSessionAndInheritsNoStrayDescriptor) {
  // A descriptor opened without close-on-exec elsewhere in the program must not
  // reach the pane; nor may another pane's terminal.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int high = ::dup2(stray, 57);
  ::close(stray);
  ASSERT_EQ(high, 57);
  auto other = StartSh("read x");
  ASSERT_TRUE(other);

  auto s = StartSh(
      "echo \"me=$$ sid=$(cut -d' ' -f6 /proc/$$/stat) fds=$(ls /proc/$$/fd | tr '\\n' ,)\"; "
      "tty");
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitExited(*s));
  std::string out = Screen(*s);
  std::string me = std::to_string(s->Pid());
  EXPECT_THAT(out, HasSubstr("me=" + me + " sid=" + me));
  EXPECT_THAT(out, HasSubstr("fds=0,1,2,"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr(",57,")));
  EXPECT_THAT(out, HasSubstr("/dev/pts/"));
  ::close(57);
  EXPECT_TRUE(other->Close());
}

// ---- Exit ----

TEST(SessionExitTest, ExitDetails) {
  struct Case {
    std::string script;
    std::string failure;
    bool err;
  };
  for (const Case& c : {Case{"exit 3", "exit code 3", true}, Case{"kill -9 $$", "was killed", true},
                        Case{"exit 0", "", false}}) {
    std::atomic<int> notified{0};
    auto s = MustStart({.Argv = {"sh", "-c", c.script}, .OnChange = [&] { ++notified; }});
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitExited(*s)) << c.script;
    ASSERT_TRUE(WaitUntil([&] { return notified.load() > 0; }));
    EXPECT_EQ(s->ExitFailure(), c.failure) << c.script;
    auto [st, detail] = s->status();
    EXPECT_EQ(st, Status::kExited);
    EXPECT_EQ(detail, c.failure);
    EXPECT_EQ(!s->ExitErr().ok(), c.err) << c.script;
  }
}

TEST(SessionExitTest, WritesAfterExit) {
  auto s = StartSh("exit 0");
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitExited(*s));
  auto none = s->Write("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto one = s->Write("x");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "pane p1 has exited; nothing is listening for input");
  EXPECT_FALSE(s->WriteString("y"));
}

TEST(SessionExitTest, CloseEndsAProgramThatIgnoresHangupAndEverythingItStarted) {
  auto s = StartSh("trap '' HUP; sleep 1000 & sleep 1000 & echo ready; wait");
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitUntil([&] { return Screen(*s).find("ready") != std::string::npos; }));
  const pid_t sid = s->Pid();
  ASSERT_TRUE(WaitUntil([&] { return !LiveInSession(sid).empty(); }));

  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(s->Closing());
  EXPECT_TRUE(WaitExited(*s));
  EXPECT_TRUE(WaitUntil([&] { return LiveInSession(sid).empty(); })) << LiveInSession(sid);
  // Closed by request: no failure, whatever the signal.
  EXPECT_EQ(s->ExitFailure(), "");
  EXPECT_EQ(s->status().second, "");
  // A second close is harmless, and a resize after it does nothing.
  EXPECT_TRUE(s->Close());
  auto before = s->Size();
  s->Resize(100, 50);
  EXPECT_EQ(s->Size(), before);
}

// ---- Input ----

TEST(TerminalReportTest, Table) {
  struct Case {
    std::string in;
    bool report;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"\x1b[12;40R", true},     // cursor position reply
           {"\x1b[?62;22c", true},    // device attributes
           {"\x1b[0n", true},         // device status
           {"\x1b[8;24;80t", true},   // window report
           {"\x1b[?1u", true},        // keyboard flags
           {"\x1b[?2004;1$y", true},  // mode report
           {"\x1b[2004;1$u", false},  // "u" needs "?"
           {"\x1b[I\x1b[O", true},    // focus in, out
           {"\x1b[<64;10;5M", true},  // wheel
           {"\x1b[<35;10;5M", true},  // motion
           {"\x1b[<0;10;5M", false},  // click
           {"\x1b[<0;10;5m", false},  // release
           {"\x1b[M`!!", true},       // X10 wheel (96-32=64)
           {"\x1b[M !!", false},      // X10 click
           {"\x1b]11;rgb:0000/0000/0000\x07", true},
           {"\x1b]11;rgb:0\x1b\\", true},
           {"\x1b]11;rgb:0\x1bx", false},  // ESC not followed by backslash
           {"\x1b]11;rgb", false},         // no terminator
           {"\x1b[I"
            "a",
            false},           // typing after a report
           {"\x1b[", false},  // too short
           {"a", false},
           {"\r", false},
           {"\x1b", false},
           {"\x1b[A", false},  // an arrow key is typing
       }) {
    EXPECT_EQ(terminalReport(c.in), c.report) << ::testing::PrintToString(c.in);
  }
}

TEST(SessionInputTest, ReportsDoNotCountAsTyping) {
  auto s = StartSh("cat >/dev/null");
  ASSERT_TRUE(s);
  for (const char* r : {"\x1b[<64;1;1M", "\x1b[I", "\x1b[3;1R"}) {
    ASSERT_TRUE(s->Write(r));
  }
  EXPECT_EQ(s->TypedWrites(), 0);
  ASSERT_TRUE(s->Write("\x1b[<0;1;1M"));  // a click
  ASSERT_TRUE(s->WriteStringFrom(InputQuillmoor, "hi\r"));
  EXPECT_EQ(s->TypedWrites(), 2);
  EXPECT_TRUE(s->Close());
}

TEST(SessionInputTest, InputReachesTheProgram) {
  auto s = StartSh("read line; echo \"got:$line\"");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->WriteString("hello\r"));
  ASSERT_TRUE(WaitExited(*s));
  EXPECT_THAT(Screen(*s), HasSubstr("got:hello"));
}

// ---- Size ----

TEST(SessionSizeTest, ResizeReachesTheProgramAndIsClamped) {
  auto s = StartSh("read x; stty size; read y; stty size");
  ASSERT_TRUE(s);
  s->Resize(5000, 30);
  ASSERT_TRUE(s->WriteString("\r"));
  ASSERT_TRUE(WaitUntil([&] { return Screen(*s).find("30 2000") != std::string::npos; }));
  s->Resize(0, 10);   // ignored
  s->Resize(90, -1);  // ignored
  EXPECT_EQ(s->Size(), std::make_pair(2000, 30));
  ASSERT_TRUE(s->WriteString("\r"));
  ASSERT_TRUE(WaitExited(*s));
}

TEST(SessionSizeTest, SizeMarks) {
  std::atomic<int> changes{0};
  auto s = MustStart(
      {.Argv = {"sh", "-c", "echo 12345; read x"}, .Cols = 80, .Rows = 24, .OnChange = [&] {
         ++changes;
       }});
  ASSERT_TRUE(s);
  auto [none, sig0] = s->SizeMarks(0);
  EXPECT_EQ(none, (std::vector<SizeMark>{{1, 0, 80, 24}}));
  EXPECT_TRUE(s->SizeMarks(1).first.empty());

  ASSERT_TRUE(WaitForOutput(*s, "12345\n"));
  const int64_t at = s->Written();
  FlushNotices();
  const int before = changes.load();
  s->Resize(100, 30);
  EXPECT_TRUE(sig0->Fired());
  FlushNotices();
  EXPECT_EQ(changes.load(), before + 1);
  auto [two, sig1] = s->SizeMarks(0);
  EXPECT_EQ(two, (std::vector<SizeMark>{{1, 0, 80, 24}, {2, at, 100, 30}}));
  EXPECT_FALSE(sig1->Fired());

  s->Resize(100, 30);  // same size: no mark, no notice
  EXPECT_EQ(s->SizeMarks(0).first.size(), 2u);
  FlushNotices();
  EXPECT_EQ(changes.load(), before + 1);

  for (int i = 0; i < 600; ++i) s->Resize(10 + i % 2, 10);
  auto many = s->SizeMarks(0).first;
  ASSERT_EQ(many.size(), 512u);
  EXPECT_EQ(many.front().At, 0);
  EXPECT_EQ(many.back().Seq, 602);
  EXPECT_EQ(s->SizeMarks(600).first.size(), 2u);
  EXPECT_TRUE(s->Close());
}

TEST(SessionNameTest, SetNameNotifies) {
  std::atomic<int> changes{0};
  auto s =
      MustStart({.Name = "one", .Argv = {"sh", "-c", "read x"}, .OnChange = [&] { ++changes; }});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name(), "one");
  FlushNotices();
  const int before = changes.load();
  s->SetName("two");
  EXPECT_EQ(s->Name(), "two");
  FlushNotices();
  EXPECT_EQ(changes.load(), before + 1);
  EXPECT_TRUE(s->Close());
}

// ---- Scrollback and subscribers ----

// Consecutive numbered lines; a replay that starts mid-line breaks the count.
void ExpectWholeLines(const std::string& backlog, size_t skip_prefix) {
  std::string body = backlog.substr(skip_prefix);
  size_t a = body.find("\r\n");
  ASSERT_NE(a, std::string::npos);
  size_t b = body.find("\r\n", a + 2);
  ASSERT_NE(b, std::string::npos);
  long first = std::stol(body.substr(0, a));
  long second = std::stol(body.substr(a + 2, b - a - 2));
  EXPECT_EQ(second, first + 1) << body.substr(0, 40);
}

TEST(ScrollbackTest, ReplayAndResumeOfAnExitedPane) {
  auto s = StartSh("seq 1 200000");  // about 1.3 MB with the terminal's CR LF
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitExited(*s));
  const int64_t total = s->Written();
  ASSERT_GT(total, 1'000'000);

  // Full replay of the wrapped ring: starts after a line feed, ends at the total.
  Subscription full = s->Subscribe();
  EXPECT_EQ(full.id, -1);
  EXPECT_TRUE(full.queue->Closed());
  EXPECT_FALSE(full.resumed);
  EXPECT_EQ(full.offset + static_cast<int64_t>(full.backlog.size()), total);
  EXPECT_LE(full.backlog.size(), kHistoryBytes);
  ExpectWholeLines(full.backlog, 0);
  EXPECT_THAT(full.backlog, ::testing::EndsWith("200000\r\n"));

  const int64_t epoch = s->Epoch();
  Subscription resume = s->SubscribeFrom(epoch, total - 1000);
  EXPECT_TRUE(resume.resumed);
  EXPECT_EQ(resume.offset, total - 1000);
  EXPECT_EQ(resume.backlog, full.backlog.substr(full.backlog.size() - 1000));

  Subscription atEnd = s->SubscribeFrom(epoch, total);
  EXPECT_TRUE(atEnd.resumed);
  EXPECT_EQ(atEnd.backlog, "");

  for (auto [ep, from] : {std::pair<int64_t, int64_t>{epoch - 1, total - 1000},  // earlier run
                          {epoch, total + 1},                                    // future
                          {epoch, total - 600'000},                              // overwritten
                          {epoch, -1}}) {
    Subscription r = s->SubscribeFrom(ep, from);
    EXPECT_FALSE(r.resumed) << from;
    EXPECT_EQ(r.backlog, full.backlog) << from;
    EXPECT_EQ(r.offset, full.offset);
  }
}

TEST(ScrollbackTest, ModePrefixForModesSwitchedBeforeTheRingsWindow) {
  auto s = StartSh("printf '\\033[?25l\\033[?1049h'; seq 1 200000");
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitExited(*s));
  EXPECT_TRUE(s->AltScreen());
  EXPECT_FALSE(s->BracketedPaste());
  Subscription full = s->Subscribe();
  const std::string prefix = "\x1b[?1049h\x1b[?25l";
  ASSERT_THAT(full.backlog, StartsWith(prefix));
  EXPECT_EQ(full.offset + static_cast<int64_t>(full.backlog.size()), s->Written());
  ExpectWholeLines(full.backlog, prefix.size());

  // A full-screen program that drew more than the ring holds and then left:
  // the replay starts on its screens, so it is drawn on the alternate screen
  // and its end leaves that again, to an empty normal screen.
  auto left = StartSh("printf '\\033[?1049h'; seq 1 200000; printf '\\033[?1049l'; echo done");
  ASSERT_TRUE(left);
  ASSERT_TRUE(WaitExited(*left));
  EXPECT_FALSE(left->AltScreen());
  EXPECT_THAT(left->Subscribe().backlog, StartsWith("\x1b[?1049h"));

  // Switched inside the window: the replay itself carries it, no prefix.
  auto t = StartSh("printf '\\033[?2004h'; echo x");
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitExited(*t));
  EXPECT_TRUE(t->BracketedPaste());
  Subscription r = t->Subscribe();
  EXPECT_THAT(r.backlog, StartsWith("\x1b[?2004h"));
  EXPECT_EQ(r.offset, 0);
}

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + 1)) ++n;
  return n;
}

// Reads a subscription until its queue closes, counting bytes.
struct Reader {
  explicit Reader(std::shared_ptr<ChunkQueue> q)
      : queue(q), thread([this, q] {
          while (auto c = q->Recv()) got += static_cast<int64_t>((*c)->size());
          done = true;
        }) {}
  ~Reader() {
    queue->Close();  // lets the thread end even when the session outlives us
  }
  std::shared_ptr<ChunkQueue> queue;
  std::atomic<int64_t> got{0};
  std::atomic<bool> done{false};
  std::jthread thread;
};

TEST(SubscriberTest, LiveStreamResumesExactly) {
  // Without the terminal's echo: the kernel may flush an echo half-way while
  // cat writes its copy of the line before, and the stream would not hold
  // the whole line twice.
  auto s = StartSh("stty -echo && echo ready && exec cat");
  ASSERT_TRUE(s);
  Subscription a = s->Subscribe();
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(a.subscribers, 1);
  std::string stream = a.backlog;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto c = a.queue->TryRecv()) stream += **c;
    return stream.find("ready\r\n") != std::string::npos;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->WriteString("line" + std::to_string(i) + "\r"));
  ASSERT_TRUE(WaitUntil([&] {
    while (auto c = a.queue->TryRecv()) stream += **c;
    return Count(stream, "line4\r\n") == 1;
  })) << stream;
  EXPECT_EQ(stream, "ready\r\nline0\r\nline1\r\nline2\r\nline3\r\nline4\r\n");
  ASSERT_TRUE(WaitUntil([&] { return s->Written() == static_cast<int64_t>(stream.size()); }));

  Subscription b = s->SubscribeFrom(s->Epoch(), 7);
  EXPECT_TRUE(b.resumed);
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.subscribers, 2);
  EXPECT_EQ(b.backlog, stream.substr(7));
  s->Unsubscribe(a.id);
  EXPECT_TRUE(a.queue->Closed());
  EXPECT_EQ(s->Subscribers(), 1);
  s->Unsubscribe(a.id);  // unknown now: nothing

  ASSERT_TRUE(s->WriteString("more\r"));
  std::string after;
  ASSERT_TRUE(WaitUntil([&] {
    while (auto c = b.queue->TryRecv()) after += **c;
    return after == "more\r\n";
  })) << after;
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(WaitUntil([&] { return b.queue->Closed(); }));
  EXPECT_EQ(s->Subscribers(), 0);
}

TEST(SubscriberTest, ReaderThatNeverReadsIsCutOffWithoutSlowingOthers) {
  // About 4 MB in bursts, far beyond one subscriber's 2 MiB. Each burst waits
  // for the test to see the live readers caught up, so they keep up however
  // busy the machine is, while the stalled one falls ever further behind.
  auto s = StartSh(
      "i=0; while [ $i -lt 20 ]; do read go; seq 1 30000; echo bu''rst-$i-done; i=$((i+1)); "
      "done; echo fin''ished; read x");
  ASSERT_TRUE(s);
  Subscription stalled = s->Subscribe();
  Subscription live1 = s->Subscribe();
  Subscription live2 = s->Subscribe();
  Reader r1(live1.queue), r2(live2.queue);
  ASSERT_EQ(s->Subscribers(), 3);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s->WriteString("\r"));
    const std::string mark = "burst-" + std::to_string(i) + "-done";
    ASSERT_TRUE(WaitUntil([&] { return Screen(*s).find(mark) != std::string::npos; }, 60s)) << mark;
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto w = s->Written();
          return r1.got.load() == w && r2.got.load() == w;
        },
        60s))
        << mark << ": " << r1.got << " " << r2.got << " " << s->Written() << " waiting "
        << live1.queue->Size() << " " << live2.queue->Size() << " closed " << live1.queue->Closed()
        << " subscribers " << s->Subscribers();
  }

  ASSERT_TRUE(WaitUntil([&] { return stalled.queue->Closed(); }, 60s));
  EXPECT_LE(stalled.queue->Size(), Session::kSubscriberChunks);
  ASSERT_TRUE(WaitUntil([&] { return Screen(*s).find("finished") != std::string::npos; }, 60s));
  EXPECT_GT(s->Written(), Session::kSubscriberBytes);
  // The readers received everything, and are still subscribed.
  ASSERT_TRUE(WaitUntil(
      [&] { return r1.got.load() == s->Written() && r2.got.load() == s->Written(); }, 60s))
      << r1.got << " " << r2.got << " " << s->Written();
  EXPECT_FALSE(r1.done.load());
  EXPECT_FALSE(r2.done.load());
  EXPECT_EQ(s->Subscribers(), 2);
  EXPECT_TRUE(s->Close());
  EXPECT_TRUE(WaitUntil([&] { return r1.done.load() && r2.done.load(); }));
}

}  // namespace
}  // namespace quillmoor::session

namespace quillmoor::session {
namespace {

// ---- Change notices ----

// Destroying a session ends its program; the pane turning exited on the way
// down is no notice: the owner is letting go of it.
TEST(NoticeTest, NoCallbackOnceDestructionHasBegun) {
  std::atomic<bool> destroying{false};
  std::atomic<int> late{0};
  auto s = MustStart({.Argv = {"sleep", "100"}, .OnChange = [&] {
                        if (destroying.load()) ++late;
                      }});
  ASSERT_TRUE(s);
  destroying.store(true);
  s.reset();
  FlushNotices();
  EXPECT_EQ(late.load(), 0);
}

// A callback may destroy its own session, also when the change came from the
// session's own threads (here the exit waiter).
TEST(NoticeTest, CallbackMayDestroyItsSession) {
  std::mutex mu;
  std::unique_ptr<Session> held;
  base::Signal destroyed;
  {
    std::lock_guard lk(mu);
    held = MustStart({.Argv = {"sh", "-c", "exit 3"}, .OnChange = [&] {
                        std::lock_guard cb(mu);
                        held.reset();
                        destroyed.Fire();
                      }});
    ASSERT_TRUE(held);
  }
  EXPECT_TRUE(destroyed.WaitFor(30s));
  std::lock_guard lk(mu);
  EXPECT_FALSE(held);
}

// Notices are coalesced, never lost: a burst of changes gives at least one
// call after the last of them, and calls never overlap.
TEST(NoticeTest, BurstsAreCoalescedAndCallsNeverOverlap) {
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto s = MustStart({.Argv = {"sleep", "100"}, .OnChange = [&] {
                        if (inside.fetch_add(1) != 0) overlapped.store(true);
                        ++calls;
                        inside.fetch_sub(1);
                      }});
  ASSERT_TRUE(s);
  for (int i = 0; i < 200; ++i) s->SetName("n" + std::to_string(i));
  FlushNotices();
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 200);
  EXPECT_FALSE(overlapped.load());
  const int before = calls.load();
  s->SetName("last");
  FlushNotices();
  EXPECT_EQ(calls.load(), before + 1);
}

// Input and resizes racing Close: each either reaches the terminal or fails
// cleanly (the sanitizers watch the rest).
TEST(CloseRaceTest, WritesAndResizesDuringClose) {
  for (int round = 0; round < 5; ++round) {
    auto s = StartSh("cat >/dev/null");
    ASSERT_TRUE(s);
    std::atomic<bool> go{true};
    std::jthread writer([&] {
      while (go.load()) (void)s->WriteString("some input\r");
    });
    std::jthread resizer([&] {
      for (int i = 0; go.load(); ++i) s->Resize(80 + i % 7, 24);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    EXPECT_TRUE(s->Close());
    go.store(false);
    writer.join();
    resizer.join();
    EXPECT_FALSE(s->WriteString("x"));
  }
}

}  // namespace
}  // namespace quillmoor::session

namespace quillmoor::session {
namespace {

// A reader whose queue closes because the program ended finds the pane
// exited at that moment (the window server tells an ended stream from a cut
// one by it).
TEST(SubscriberTest, QueueClosesOnlyOnceThePaneReadsExited) {
  for (int round = 0; round < 10; ++round) {
    auto s = StartSh("read x; echo bye");
    ASSERT_TRUE(s);
    auto sub = s->Subscribe();
    ASSERT_GE(sub.id, 0);
    ASSERT_TRUE(s->WriteString("\r"));
    while (sub.queue->Recv()) {
    }
    EXPECT_TRUE(s->Exited()) << round;
  }
}

}  // namespace
}  // namespace quillmoor::session

namespace quillmoor::session {
namespace {

// During a burst the pump puts chunks in a reader's queue without waking it
// each time; the reader still gets every byte of a burst that ends in silence,
// in a pane whose screen is read and in one whose events turned that off.
TEST(SubscriberTest, ReaderGetsAllOfABurstThatEndsInSilence) {
  constexpr int64_t kBurst = 400000;
  for (bool hooks : {false, true}) {
    agent::Spec spec;
    spec.Caps.Hooks = hooks;
    auto s = MustStart({.Spec = spec,
                        .Argv = {"sh", "-c",
                                 "stty -echo; read x; head -c " + std::to_string(kBurst) +
                                     " /dev/zero | tr '\\0' x; sleep 100"}});
    ASSERT_TRUE(s);
    if (hooks) s->ApplyEvent({.Name = "UserPromptSubmit"});
    auto sub = s->Subscribe();
    ASSERT_GE(sub.id, 0);
    const int64_t start = sub.offset + static_cast<int64_t>(sub.backlog.size());
    ASSERT_TRUE(s->WriteString("\r"));
    int64_t got = 0;
    while (got < kBurst) {
      auto c = sub.queue->RecvFor(30s);
      ASSERT_TRUE(c) << "stalled after " << got << " bytes (hooks " << hooks << ")";
      // Gathered, but never more than the window server sends in one piece.
      EXPECT_LE((*c)->size(), 262144u);
      got += static_cast<int64_t>((*c)->size());
    }
    EXPECT_EQ(start + got, s->Written());
    (void)s->Close();
  }
}

}  // namespace
}  // namespace quillmoor::session
