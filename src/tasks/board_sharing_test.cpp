// Boards that share a file (threads, a second board object, a second
// process, the cache between them) and links that would move the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tasks/board_test_fixture.h"
#include "testsupport/run_again.h"

namespace quillmoor::tasks {
namespace {

using testing::BoardTest;
using testing::kManager;
using testing::kWorker;

TEST_F(BoardTest, ListingsComeFromTheCacheWhileTheFileIsUnchanged) {
  add("one");
  ASSERT_TRUE(board_->List({}));
  int64_t loads = board_->Loads();
  ASSERT_TRUE(board_->List({}));
  ASSERT_TRUE(board_->Count(kWorker));
  EXPECT_EQ(board_->Loads(), loads);
  // A change made elsewhere (another process) is seen.
  Board other(root_);
  other.SetExclude(nullptr);
  ASSERT_TRUE(other.Add(kManager, NewTask{"from elsewhere", "", "", ""}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(board_->Loads(), loads + 1);
}

TEST_F(BoardTest, LinkOutOfTheProjectIsRefused) {
  std::string outside = state_.root() + "/elsewhere";
  ASSERT_TRUE(base::MkdirAll(outside + "/team", 0700));
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/.quillmoor").c_str()), 0);
  auto refused = board_->Add(kManager, NewTask{"x", "", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            root_ +
                "/.quillmoor is a link that leads out of the project, and the task board is "
                "kept inside the project; remove the link");
  EXPECT_FALSE(board_->List({}));
  EXPECT_EQ(base::ReadDirNames(outside + "/team").value(), std::vector<std::string>{});

  // A link that stays inside the project is followed.
  ASSERT_TRUE(base::Remove(root_ + "/.quillmoor"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/kept/team", 0700));
  ASSERT_EQ(::symlink("kept", (root_ + "/.quillmoor").c_str()), 0);
  EXPECT_EQ(add("inside"), "T1");
  EXPECT_TRUE(base::Stat(root_ + "/kept/team/tasks.json"));
}

// Threads sharing one board, and a second board object on the same file (as
// a second instance would hold), lose nothing either.
TEST_F(BoardTest, ThreadsAndASecondBoardObjectLoseNothing) {
  constexpr int kEach = 15;
  Board second(root_);
  second.SetExclude(nullptr);
  auto addMany = [&](Board* b) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(b->Add(kManager, NewTask{"t", "", "", ""}));
      EXPECT_TRUE(b->List({}));
    }
  };
  {
    std::jthread a(addMany, board_.get());
    std::jthread b(addMany, board_.get());
    std::jthread c(addMany, &second);
  }
  auto all = board_->List({}).value();
  ASSERT_EQ(all.Tasks.size(), static_cast<size_t>(3 * kEach));
  EXPECT_EQ(all.Tasks.back().ID, fmt::format("T{}", 3 * kEach));
  // The lock that kept them apart left nothing of its own beside the board.
  EXPECT_EQ(base::ReadDirNames(base::DirName(board_->Path())).value(),
            std::vector<std::string>{"tasks.json"});
}

// A writer waits for the lock while the board keeps changing (others are
// taking turns), and gives up only once it has been held for the full wait
// with nothing written: a stuck holder, named in the error.
TEST_F(BoardTest, AWriterGivesUpOnlyOnALockHeldWithNothingWritten) {
  add("seed");
  const std::string board = board_->Path();
  base::UniqueFd lock(::open(base::DirName(board).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(lock.valid());
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] {
    Board other(root_);
    other.SetExclude(nullptr);
    return other.Add(kManager, NewTask{"late", "", "", ""});
  });
  // Busy for longer than the wait: the board is written every second.
  constexpr auto kBusy = std::chrono::seconds(14);
  for (int i = 1; std::chrono::steady_clock::now() - start < kBusy; ++i) {
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
        << "gave up while the board was being written";
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, board.c_str(), times, 0), 0);
  }
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto added = waiter.get();
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "the task board " + board +
                                      " is held by another program for more than 10s; "
                                      "try again shortly");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBusy + std::chrono::seconds(9));
}

constexpr int kAddsPerProcess = 40;

// One of the processes of TwoProcessesAddingAtOnceLoseNothing, run by it as a
// fresh program.
TEST_F(BoardTest, TwoProcessesAddingAtOnceAdder) {
  if (!testsupport::InSpawnedTest()) GTEST_SKIP() << "started by TwoProcessesAddingAtOnce...";
  Board mine(base::Getenv("QM_BOARD_ROOT"));
  mine.SetExclude(nullptr);
  const std::string who = base::Getenv("QM_BOARD_ADDER");
  for (int i = 0; i < kAddsPerProcess; ++i) {
    auto added = mine.Add(kManager, NewTask{fmt::format("{} {}", who, i), "", "", ""});
    ASSERT_TRUE(added) << added.error().Text();
  }
}

// Two processes adding at once lose nothing: every task gets its own id and
// every one is on the board afterwards.
TEST_F(BoardTest, TwoProcessesAddingAtOnceLoseNothing) {
  add("seed");  // the folder exists before the race starts
  std::vector<pid_t> adders;
  for (const char* who : {"first", "second"}) {
    adders.push_back(testsupport::SpawnTest("BoardTest.TwoProcessesAddingAtOnceAdder",
                                            {"QM_BOARD_ROOT=" + root_,
                                             std::string("QM_BOARD_ADDER=") + who}));
    ASSERT_GT(adders.back(), 0);
  }
  for (pid_t pid : adders) EXPECT_TRUE(testsupport::ExitedCleanly(testsupport::WaitSpawned(pid)));
  auto all = board_->List(Filter{.All = true}).value();
  ASSERT_EQ(all.Tasks.size(), static_cast<size_t>(1 + 2 * kAddsPerProcess));
  for (size_t i = 0; i < all.Tasks.size(); ++i) {
    EXPECT_EQ(all.Tasks[i].ID, fmt::format("T{}", i + 1));
  }
}

}  // namespace
}  // namespace quillmoor::tasks
