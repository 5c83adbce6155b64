// Boards that share a file (threads, a second board object, a second
// process, the cache between them) and links that would move the file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tasks/board_test_fixture.h"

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
}

// Two processes adding at once lose nothing: every task gets its own id and
// every one is on the board afterwards.
TEST_F(BoardTest, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kEach = 40;
  add("seed");  // the folder exists before the race starts
  auto addMany = [&](Board& b, const char* who) {
    for (int i = 0; i < kEach; ++i) {
      if (!b.Add(kManager, NewTask{fmt::format("{} {}", who, i), "", "", ""})) return false;
    }
    return true;
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Board mine(root_);
    mine.SetExclude(nullptr);
    ::_exit(addMany(mine, "child") ? 0 : 1);
  }
  Board mine(root_);
  mine.SetExclude(nullptr);
  bool parentOK = addMany(mine, "parent");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(parentOK);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto all = board_->List(Filter{.All = true}).value();
  ASSERT_EQ(all.Tasks.size(), static_cast<size_t>(1 + 2 * kEach));
  for (size_t i = 0; i < all.Tasks.size(); ++i) {
    EXPECT_EQ(all.Tasks[i].ID, fmt::format("T{}", i + 1));
  }
}

}  // namespace
}  // namespace quillmoor::tasks
