/*
 * Checks how ScanFS bounds file system calls that may hang, and what it answers for odd files,
 * limits and git folders. The first tests pass callbacks to BoxedForTest and block them on a Gate,
 * so a hang can be started and ended at will. The stuck-call counts, the call limit and the hooks
 * are reached through scanfs_testing and outlive any one ScanFS, so the fixture resets them and
 * waits for the count to fall to zero after each test. The later tests use real files below a
 * temporary root.
 */
#include "gitx/scanfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "testsupport/temp_state.h"

namespace quillmoor::gitx {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A gate that calls wait on until the test opens it. The calls that wait
// are abandoned by the scan and run on after the test body has returned, so
// the gate is not torn down while one of them is still inside Wait.
class Gate {
 public:
  // Opening comes first, or the waiters would never leave and the wait below would not end.
  // Without the wait, mu_ and cv_ would be destroyed under a thread still using them.
  ~Gate() {
    Open();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inside_ == 0; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    ++inside_;
    cv_.wait(lk, [&] { return open_; });
    --inside_;
    // The destructor sleeps on the same cv_ for inside_ to reach zero, so leaving must wake it as
    // well. Notifying under mu_ keeps it from destroying cv_ before this call is done.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
};

// Waits, with a generous deadline, until cond holds.
bool eventually(const std::function<bool()>& cond) {
  auto until = steady_clock::now() + 30s;
  while (!cond()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A call's answer is waited for long enough for a loaded machine, except
// where a test wants the wait given up on: then briefly.
constexpr Duration kPatient = 30s;
constexpr Duration kBrief = 200ms;

class ScanFSTest : public ::testing::Test {
 protected:
  ScanFSTest() { scanfs_testing::SetCallLimit(kPatient); }
  // A test's locals, its Gate among them, are destroyed before this runs, so calls still blocked
  // on a gate have been let go by now. Waiting for the count to reach zero keeps one test's stuck
  // calls out of the next test's numbers.
  ~ScanFSTest() override {
    scanfs_testing::SetCallLimit(2s);
    scanfs_testing::SetBeforeGiveUp(nullptr);
    scanfs_testing::SetLog(nullptr);
    EXPECT_TRUE(eventually([] { return scanfs_testing::StuckCalls() == 0; }));
  }
  // The default of 15 s is longer than kBrief, so with the brief limit the call limit ends a wait
  // first and the error is kErrNoAnswer. With kPatient, 30 s, the scan deadline would come first.
  static Ctx scanCtx(Duration d = 15s) { return Ctx{.deadline = steady_clock::now() + d}; }
  testsupport::TempState state_;
};

TEST_F(ScanFSTest, ACallWithinTheLimitGivesItsOwnAnswer) {
  ScanFS fs(scanCtx());
  EXPECT_EQ(fs.BoxedForTest([] { return base::Result<int>(7); }), 7);
  auto err = fs.BoxedForTest(
      []() -> base::Result<int> { return base::Unexpected(base::Error::New("its own error")); });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "its own error");
}

TEST_F(ScanFSTest, AStuckCallIsGivenUpOnAndCountedUntilItReturns) {
  scanfs_testing::SetCallLimit(kBrief);
  ScanFS fs(scanCtx());
  Gate gate;
  auto r = fs.BoxedForTest([&] {
    gate.Wait();
    return base::Result<int>(1);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrNoAnswer));
  EXPECT_EQ(scanfs_testing::StuckCalls(), 1);
  gate.Open();
  EXPECT_TRUE(eventually([] { return scanfs_testing::StuckCalls() == 0; }));
  // Its place is free again.
  scanfs_testing::SetCallLimit(kPatient);
  EXPECT_EQ(fs.BoxedForTest([] { return base::Result<int>(2); }), 2);
}

TEST_F(ScanFSTest, AnAnswerThatComesAsTheWaiterGivesUpWins) {
  scanfs_testing::SetCallLimit(kBrief);
  ScanFS fs(scanCtx());
  Gate gate;
  // The hook runs once the limit has passed but before the call is abandoned. Opening the gate and
  // then calling wait_call lets the answer land in exactly that gap, without relying on timing.
  scanfs_testing::SetBeforeGiveUp([&](const std::function<void()>& wait_call) {
    gate.Open();
    wait_call();
  });
  auto r = fs.BoxedForTest([&] {
    gate.Wait();
    return base::Result<int>(5);
  });
  EXPECT_EQ(r, 5);
  EXPECT_EQ(scanfs_testing::StuckCalls(), 0);
}

TEST_F(ScanFSTest, SixteenStuckCallsRefuseTheNextAtOnceForThatScanOnly) {
  scanfs_testing::SetCallLimit(kBrief);
  ScanFS fs(scanCtx());
  Gate gate;
  // Each round blocks for the 200 ms limit and leaves its slot taken. Sixteen rounds take about
  // 3.2 s, well inside the 15 s scan deadline.
  for (int i = 0; i < ScanFS::kSlots; ++i) {
    auto r = fs.BoxedForTest([&] {
      gate.Wait();
      return base::Result<int>(0);
    });
    ASSERT_FALSE(r.has_value());
  }
  std::atomic<bool> ran{false};
  auto refused = fs.BoxedForTest([&] {
    ran = true;
    return base::Result<int>(0);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), kErrNoAnswer));
  // The other scan is expected to answer, so a slow machine must not turn its call into a given-up
  // one.
  scanfs_testing::SetCallLimit(kPatient);
  ScanFS other(scanCtx());
  EXPECT_EQ(other.BoxedForTest([] { return base::Result<int>(3); }), 3);
  gate.Open();
  EXPECT_TRUE(eventually([] { return scanfs_testing::StuckCalls() == 0; }));
  // Read only after the gate is open and no call is stuck, so a refused call that had merely been
  // queued would have had its chance to run and show here.
  EXPECT_FALSE(ran.load());
}

TEST_F(ScanFSTest, SixtyFourStuckCallsOfACheckoutRefuseItsCallsOnlyAndLogOnce) {
  std::vector<std::string> logged;
  std::mutex log_mu;
  scanfs_testing::SetLog([&](std::string_view l) {
    std::lock_guard lk(log_mu);
    logged.emplace_back(l);
  });
  scanfs_testing::SetCallLimit(kBrief);
  Gate gate;
  const std::string hung = "/checkouts/on-a-hung-mount";
  std::vector<std::unique_ptr<ScanFS>> scans;
  // 64 / 16 gives four scans. One scan could not reach the checkout's cap, because its own slots
  // run out first.
  for (int s = 0; s < ScanFS::kStuckCap / ScanFS::kSlots; ++s) {
    scans.push_back(std::make_unique<ScanFS>(scanCtx(), hung));
  }
  {
    // The jthreads join at the end of this block, so the counts below are read after all 64 calls
    // were given up on. Side by side the scans need about 3.2 s; one after the other they would
    // need 12.8 s, close to the 15 s deadline.
    std::vector<std::jthread> scanning;  // four scans at once
    for (auto& scan : scans) {
      scanning.emplace_back([&gate, fs = scan.get()] {
        for (int i = 0; i < ScanFS::kSlots; ++i) {
          (void)fs->BoxedForTest([&gate] {
            gate.Wait();
            return base::Result<int>(0);
          });
        }
      });
    }
  }
  EXPECT_EQ(scanfs_testing::StuckCalls(), ScanFS::kStuckCap);
  EXPECT_EQ(scanfs_testing::StuckCallsFor(hung), ScanFS::kStuckCap);
  ScanFS fresh(scanCtx(), hung + "/");  // the same checkout, spelled otherwise
  // Three refusals, so that the single log line checked below proves the message is not repeated
  // for each.
  for (int i = 0; i < 3; ++i) {
    auto r = fresh.BoxedForTest([] { return base::Result<int>(1); });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), kErrNoAnswer));
  }
  // Another checkout's scan goes on as before.
  ScanFS other(scanCtx(), "/checkouts/elsewhere");
  EXPECT_EQ(other.BoxedForTest([] { return base::Result<int>(2); }), 2);
  {
    std::lock_guard lk(log_mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "gitx: 64 file system calls for " + hung +
                             " that never returned are still waiting; refusing more for it "
                             "until they do");
  }
  gate.Open();
  EXPECT_TRUE(eventually([] { return scanfs_testing::StuckCalls() == 0; }));
  EXPECT_EQ(scanfs_testing::StuckCallsFor(hung), 0);
  scanfs_testing::SetCallLimit(kPatient);
  // The scan that was refused three times works again once its checkout's count has fallen, so a
  // refusal leaves no lasting mark on it.
  EXPECT_EQ(fresh.BoxedForTest([] { return base::Result<int>(1); }), 1);
}

TEST_F(ScanFSTest, TheScanDeadlineEndsAWaitAsTakingTooLong) {
  // 100 ms is far below the 30 s call limit the fixture sets, so it is the scan's deadline that
  // ends the wait and the error differs from kErrNoAnswer.
  ScanFS fs(scanCtx(100ms));
  Gate gate;
  auto r = fs.BoxedForTest([&] {
    gate.Wait();
    return base::Result<int>(0);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), kErrScanTooLong));
  EXPECT_TRUE(fsItem(r.error(), "/p", "").timedOut);
  gate.Open();
  EXPECT_TRUE(eventually([] { return scanfs_testing::StuckCalls() == 0; }));
}

TEST_F(ScanFSTest, SomethingThatIsNotAnOrdinaryFileIsNeverOpened) {
  const std::string fifo = state_.root() + "/fifo";
  const std::string file = state_.WriteFile("file", "x");
  // Opening a FIFO for reading blocks until a writer comes, and none does here. An open that
  // slipped through would therefore hang, which the zero stuck calls checked below would also
  // reveal.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ScanFS fs(scanCtx());
  auto notOrdinary = [](const base::Error& e) { return base::Is(e, kErrNotOrdinary); };
  EXPECT_TRUE(notOrdinary(fs.ReadFile(fifo, 100).error()));
  EXPECT_TRUE(notOrdinary(fs.ReadChild(fifo, 100).error()));  // checked on the descriptor too
  EXPECT_TRUE(notOrdinary(fs.Hash(fifo, 100).error()));
  EXPECT_TRUE(notOrdinary(fs.hash(fifo, 100).error()));
  EXPECT_TRUE(notOrdinary(fs.OpenDir(fifo).error()));
  // For OpenDir the expected kind is a folder, so even a regular file is refused with the same
  // error.
  EXPECT_TRUE(notOrdinary(fs.OpenDir(file).error()));
  Program item = fsItem(fs.ReadFile(fifo, 100).error(), fifo, "sub");
  EXPECT_EQ(item.Kind, "unscannable");
  EXPECT_EQ(item.Value, "not an ordinary file, so it is not opened");
  EXPECT_EQ(item.Submodule, "sub");
  EXPECT_EQ(scanfs_testing::StuckCalls(), 0);

  ::chmod(file.c_str(), 0);
  // Root may read a file whatever its mode, so the permission error can only be expected for other
  // users.
  if (::geteuid() != 0) {
    Program unreadable = fsItem(fs.ReadFile(file, 100).error(), file, "");
    EXPECT_EQ(unreadable.Kind, "unreadable");
    EXPECT_EQ(unreadable.Value, "permission denied");
  }
}

TEST_F(ScanFSTest, ReadsAndHashesStopAtTheirLimits) {
  const std::string file = state_.WriteFile("file", "abcdef");
  ScanFS fs(scanCtx());
  EXPECT_EQ(fs.ReadFile(file, 3), "abcd");  // one past the limit tells it is larger
  auto whole = fs.Hash(file, 100);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->read, 6);
  EXPECT_EQ(whole->hex, "bef57ec7f53a6d40");  // sha256("abcdef")
  // Hash stops exactly at its limit, unlike ReadFile, which takes one byte more.
  auto part = fs.Hash(file, 2);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->read, 2);
}

TEST_F(ScanFSTest, CanonicalAndGitDirectories) {
  ScanFS fs(scanCtx());
  // A path that does not exist is no error: it comes back with the doubled slash and the dot
  // removed.
  auto [missing, err] = fs.Canonical(state_.root() + "/no//such/./x");
  EXPECT_FALSE(err);
  EXPECT_EQ(missing, state_.root() + "/no/such/x");

  struct Row {
    std::string name;
    std::string dotgit;  // the .git file's content; empty: none
    std::string want;    // the git directory, or the error text
  };
  // The relative row is resolved against the folder holding the .git file, and its target is never
  // created, so the answer does not depend on it existing. The large row starts with a valid line
  // and is refused for its size alone.
  const std::vector<Row> rows = {
      {"relative", "gitdir: ../real/.git\n", state_.root() + "/real/.git"},
      {"no-line", "nothing here\n", "not a git directory"},
      {"large", "gitdir: /x\n" + std::string(5000, '#'), "not a git directory"},
      {"none", "", "not a git directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string folder = state_.root() + "/" + r.name;
    ASSERT_TRUE(base::MkdirAll(folder, 0755).has_value());
    if (!r.dotgit.empty()) state_.WriteFile(r.name + "/.git", r.dotgit);
    auto dir = fs.resolveGitDir(folder);
    EXPECT_EQ(dir ? *dir : dir.error().Text(), r.want);
  }
  // When .git is a folder, that folder is itself the answer.
  ASSERT_TRUE(base::MkdirAll(state_.root() + "/plain/.git", 0755).has_value());
  EXPECT_EQ(fs.resolveGitDir(state_.root() + "/plain"), state_.root() + "/plain/.git");
}

TEST_F(ScanFSTest, AClosedFolderReaderRefusesToRead) {
  state_.WriteFile("d/a", "");
  ScanFS fs(scanCtx());
  auto dir = fs.OpenDir(state_.root() + "/d");
  ASSERT_TRUE(dir.has_value());
  auto first = (*dir)->next(10);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].name, "a");
  // The end is told by an error on the call after the last entry, not by an empty list. After
  // close the answer changes to kErrClosed, even though the end had been reached.
  EXPECT_TRUE(base::Is((*dir)->next(10).error(), kErrEndOfFolder));
  (*dir)->close();
  EXPECT_TRUE(base::Is((*dir)->next(10).error(), base::kErrClosed));
}

TEST_F(ScanFSTest, TooManyLooksBelowModulesFolders) {
  const std::string file = state_.WriteFile("f", "");
  ScanFS fs(scanCtx());
  // Moves the counter to 99,999 without making that many calls, so the next look is the last one
  // allowed and the one after it is refused.
  fs.CountStatChildForTest(ScanFS::kMaxStatChild - 1);
  ASSERT_TRUE(fs.StatChild(file).has_value());  // the 100,000th
  auto last = fs.StatChild(file);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(fsItem(last.error(), file, "").Value,
            "this repository is too large to scan within the limits");
}

}  // namespace
}  // namespace quillmoor::gitx
