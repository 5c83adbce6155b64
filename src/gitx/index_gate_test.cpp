/*
 * Drives the index gate and the background refresh through their public functions, on repositories
 * made afresh for each test. The fixture forgets old gates, swaps in a fake clock and a printer
 * that collects log lines, and runs the refresh jobs on four threads fed through a channel. Waits
 * at the gate pass in real time, so those tests sleep or measure, while the back-off moves only
 * when a test advances the fake clock. Where git must fail or be slow, a fake git script stands in
 * for update-index.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "gitx/index.h"
#include "gitx/test_repo.h"
#include "gitx/workers.h"

namespace quillmoor::gitx {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::FakeGit;
using testing::RepoTest;

// Runs the gate's background jobs on threads of the test's own.
class GateTest : public RepoTest {
 protected:
  GateTest() {
    ResetIndexGates();
    SetIndexClock(&clock_);
    SetIndexPrinter([this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
    for (int i = 0; i < 4; ++i) {
      // A refresh occupies one of these threads until git ends, so the others stay free for key
      // lookups and for further jobs. Recv gives nothing once the channel is closed and drained,
      // which ends the loop.
      threads_.emplace_back([this] {
        while (auto j = jobs_.Recv()) (*j)();
      });
    }
  }
  ~GateTest() override {
    // The order matters: closing lets the loops end and clearing joins the threads, so no job is
    // running when the clock and the printer, which both point into this object, are taken away.
    jobs_.Close();
    threads_.clear();
    SetIndexClock(nullptr);
    SetIndexPrinter({});
    ResetIndexGates();
  }
  // A context that lends the layer the test's pool.
  Ctx pooled(std::stop_token stop = {}) {
    // TrySend does not block; its result tells the layer whether the job was taken.
    return {.stop = std::move(stop),
            .workers = [this](std::function<void()> fn) { return jobs_.TrySend(std::move(fn)); }};
  }
  std::vector<std::string> Lines() {
    // Returns a copy under the lock, since a job may be adding a line on another thread.
    std::lock_guard lk(mu_);
    return lines_;
  }

  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Chan<std::function<void()>> jobs_{64};
  // Declared after the channel and the mutex, so that the threads go before what they use.
  std::vector<std::jthread> threads_;
};

TEST_F(GateTest, ReadersEnterAtOnceOrWithinHalfASecondOfAWriter) {
  std::string repo = NewRepo();
  auto r1 = ReadIndex({}, repo);
  ASSERT_TRUE(r1);
  (*r1)();

  auto w = TryWriteIndex({}, repo, seconds(2));
  ASSERT_TRUE(w);
  // A second writer never queues.
  auto w2 = TryWriteIndex({}, repo, seconds(2));
  // It is refused although it offered to wait 2 s, because the first writer still holds the gate.
  ASSERT_FALSE(w2);
  EXPECT_TRUE(base::Is(w2.error(), kErrIndexBusy));
  auto t0 = steady_clock::now();
  auto r2 = ReadIndex({}, repo);  // enters anyway after 500 ms
  auto waited = steady_clock::now() - t0;
  ASSERT_TRUE(r2);
  // The bound is a little under 500 ms to allow for timer slack; the upper one is loose so that a
  // slow machine does not fail the test.
  EXPECT_GE(waited, milliseconds(450));
  EXPECT_LT(waited, seconds(60));
  (*r2)();
  (*w)();

  // A cancelled reader is no reader.
  auto w3 = TryWriteIndex({}, repo, seconds(2));
  ASSERT_TRUE(w3);
  std::stop_source src;
  src.request_stop();
  // The token has already fired and a writer holds the gate, so this reader would have to wait and
  // gets ctx's error instead.
  auto r3 = ReadIndex({.stop = src.get_token()}, repo);
  EXPECT_FALSE(r3);
  (*w3)();
}

TEST_F(GateTest, AWriterIsHandedTheGateWhenTheLastReaderLeaves) {
  std::string repo = NewRepo();
  auto r = ReadIndex({}, repo);
  ASSERT_TRUE(r);
  std::atomic<bool> got{false};
  std::jthread writer([&] {
    auto w = TryWriteIndex({}, repo, seconds(30));
    got = w.has_value();
    if (w) (*w)();
  });
  std::this_thread::sleep_for(milliseconds(100));
  // If the writer thread has not even started after 100 ms, this still holds, so a slow start
  // cannot fail the test.
  EXPECT_FALSE(got.load());
  (*r)();
  writer.join();
  EXPECT_TRUE(got.load());

  // Readers that stay make the writer give up after its wait.
  auto r2 = ReadIndex({}, repo);
  ASSERT_TRUE(r2);
  auto w = TryWriteIndex({}, repo, milliseconds(200));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "the index was in use, so it was not refreshed");
  (*r2)();
}

TEST_F(GateTest, AWriterThatKeptLosingGetsInOnceTheReadersLeave) {
  std::string repo = NewRepo();
  auto inside = ReadIndex({}, repo);
  ASSERT_TRUE(inside);
  // Each try loses because the first reader is still inside; the three losses in a row are what
  // the next writer builds on.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(TryWriteIndex({}, repo, milliseconds(50)));
  // The fourth opens a drain window: a newcomer waits while the writer waits.
  std::atomic<bool> writer_in{false};
  std::jthread writer([&] {
    auto w = TryWriteIndex({}, repo, seconds(30));
    writer_in = w.has_value();
    if (w) {
      std::this_thread::sleep_for(milliseconds(50));
      (*w)();
    }
  });
  std::jthread leaver([&] {
    std::this_thread::sleep_for(milliseconds(150));
    (*inside)();
  });
  // The threads may start in any order. If this reader comes first it enters and leaves at once;
  // if the writer is already waiting it is held back, but for 500 ms at most. The writer gets in
  // both ways, having 30 s to wait.
  auto newcomer = ReadIndex({}, repo);
  ASSERT_TRUE(newcomer);
  (*newcomer)();
  writer.join();
  EXPECT_TRUE(writer_in.load());
}

TEST_F(GateTest, RefreshRunsAndLeavesAnOldLockAlone) {
  std::string repo = NewRepo();
  Write(repo + "/f", "1\n");
  Commit(repo);
  // The second refresh runs only when the check fails, to supply the text of the message.
  EXPECT_FALSE(RefreshIndexCtx(pooled(), repo)) << RefreshIndexCtx(pooled(), repo).Text();

  std::string lock = repo + "/.git/index.lock";
  Write(lock, "");
  // The age is counted from the fake clock, which the gate also goes by, and set as both access
  // and modification time.
  auto set_age = [&](minutes age) {
    auto t = std::chrono::system_clock::to_time_t(clock_.Now() - age);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), ts, 0), 0);
  };
  // A lock 30 minutes old makes the refresh skip quietly; at 90 minutes it is logged, and only
  // once for the two requests below.
  set_age(minutes(30));
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  EXPECT_TRUE(Lines().empty());
  set_age(minutes(90));
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "index.lock has been there for 90 minutes in " + repo +
                          " (another git is running or it was left behind; Quillmoor does not "
                          "remove it)");
  EXPECT_TRUE(base::Lstat(lock).has_value());
}

// A refresh runs beside its caller on the pool the caller lends; a caller
// that lends none has it skipped rather than run on its own thread.
TEST_F(GateTest, NoPoolNoRefresh) {
  std::string repo = NewRepo();
  Write(repo + "/f", "1\n");
  Commit(repo);
  EXPECT_TRUE(base::Is(RefreshIndexCtx({}, repo), kErrIndexBusy));
  // Success here shows that the skipped request left neither a back-off nor a held gate behind.
  EXPECT_FALSE(RefreshIndexCtx(pooled(), repo));
}

TEST_F(GateTest, FailedRefreshesBackOff) {
  std::string repo = NewRepo();
  FakeGit fake(root() + "/bin",
               "case \"$*\" in *update-index*) echo 'fatal: cannot refresh' >&2; exit 1;; esac\n"
               "exec \"$REAL_GIT\" \"$@\"\n");
  base::Error e = RefreshIndexCtx(pooled(), repo);
  EXPECT_EQ(e.Text(), "git update-index: fatal: cannot refresh");
  EXPECT_EQ(ExitStatus(e), 1);
  // Backed off for 10 minutes, then 1 hour, then 6 hours.
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  // Traced: the first failure blocks until 10 min, so at 10 min 1 s git runs and fails again,
  // which blocks for an hour. 59 minutes later it is still blocked, 61 minutes later git runs a
  // third time, and 5 hours after that the 6 hour block still stands.
  clock_.Advance(minutes(10) + seconds(1));
  EXPECT_EQ(RefreshIndexCtx(pooled(), repo).Text(), "git update-index: fatal: cannot refresh");
  clock_.Advance(minutes(59));
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  clock_.Advance(minutes(2));
  EXPECT_FALSE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  clock_.Advance(std::chrono::hours(5));
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
}

TEST_F(GateTest, ACallerStopsWaitingButTheRefreshGoesOn) {
  std::string repo = NewRepo();
  std::string marker = root() + "/ended";
  FakeGit fake(root() + "/bin", "case \"$*\" in *update-index*) sleep 1; touch '" + marker +
                                    "'; exit 0;; esac\nexec \"$REAL_GIT\" \"$@\"\n");
  std::stop_source src;
  std::jthread canceller([&] {
    // 300 ms falls inside the fake's one-second sleep, so ctx ends while git is still running.
    std::this_thread::sleep_for(milliseconds(300));
    src.request_stop();
  });
  base::Error e = RefreshIndexCtx(pooled(src.get_token()), repo);
  EXPECT_EQ(e.Text(), "the index was in use, so it was not refreshed: a refresh is still running");
  EXPECT_TRUE(base::Is(e, kErrIndexBusy));
  // Another request is refused while it runs; the refresh itself finishes.
  EXPECT_TRUE(base::Is(RefreshIndexCtx(pooled(), repo), kErrIndexBusy));
  // Allows up to 500 times 20 ms, 10 s, for the marker, which the fake writes only after its
  // sleep; finding it proves that the refresh was not killed.
  for (int i = 0; i < 500 && !base::Lstat(marker); ++i)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(base::Lstat(marker).has_value());
}

TEST_F(GateTest, KeysFollowTheCheckoutNotTheSpelling) {
  std::string repo = NewRepo();
  Write(repo + "/f", "1\n");
  Commit(repo);
  Git(repo, {"worktree", "add", "-q", "-b", "w", root() + "/wt"});
  base::MkdirAll(repo + "/sub/deeper", 0755);
  ASSERT_EQ(::symlink(repo.c_str(), (root() + "/link").c_str()), 0);
  EXPECT_EQ(IndexKey(pooled(), repo + "/sub/deeper"), IndexKey(pooled(), repo));
  EXPECT_EQ(IndexKey(pooled(), root() + "/link"), IndexKey(pooled(), repo));
  EXPECT_NE(IndexKey(pooled(), root() + "/wt"), IndexKey(pooled(), repo));
  // Drops the cached keys, so that the lookup without a pool has to do the work itself.
  ResetIndexGates();
  EXPECT_EQ(IndexKey({}, repo + "/sub/deeper"), IndexKey(pooled(), repo));  // without a pool too
}

}  // namespace
}  // namespace quillmoor::gitx
