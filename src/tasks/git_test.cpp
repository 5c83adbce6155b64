// The board's place in a real repository: git init, a commit and a linked
// worktree in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "tasks/board.h"
#include "tasks/board_test_fixture.h"
#include "testsupport/temp_state.h"

namespace quillmoor::tasks {
namespace {

using testing::kManager;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string gitOutput(const std::string& args) {
  std::string cmd = "git " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

class GitBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main_ = state_.root() + "/main";
    wt_ = state_.root() + "/wt";
    sh("git init -q " + main_);
    sh("git -C " + main_ +
       " -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init");
    sh("git -C " + main_ + " worktree add -q " + wt_);
  }

  testsupport::TempState state_;
  std::string main_, wt_;
};

TEST_F(GitBoardTest, WorktreeSharesTheMainCheckoutsBoard) {
  EXPECT_EQ(MainCheckout(main_), main_);
  EXPECT_EQ(MainCheckout(wt_), main_);

  auto fromWorktree = Open(wt_);
  EXPECT_EQ(fromWorktree->Root(), main_);
  EXPECT_EQ(fromWorktree->Path(), main_ + "/.quillmoor/team/tasks.json");
  fromWorktree->SetLogf(nullptr);
  ASSERT_TRUE(fromWorktree->Add(kManager, NewTask{"made in the worktree", "", "", ""}));

  auto fromMain = Open(main_);
  auto t = fromMain->Get("T1");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Title, "made in the worktree");
  EXPECT_FALSE(base::Stat(wt_ + "/.quillmoor"));

  // The entry went to the main repository's exclude file, once.
  std::string exclude = base::ReadFile(main_ + "/.git/info/exclude").value();
  EXPECT_TRUE(exclude.ends_with("# Quillmoor task board\n.quillmoor/\n")) << exclude;
  EXPECT_EQ(EnsureExcluded(main_).value(), false);
  EXPECT_EQ(gitOutput("-C " + main_ + " status --porcelain --untracked-files=all"), "");
}

// Started from inside another repository's hook, the command still finds
// the folder's own repository: GIT_DIR and GIT_WORK_TREE of the hook's
// repository do not reach the git it asks.
TEST_F(GitBoardTest, AnotherRepositorysVariablesAreNotFollowed) {
  std::string other = state_.root() + "/other";
  sh("git init -q " + other);
  ::setenv("GIT_DIR", (other + "/.git").c_str(), 1);
  ::setenv("GIT_WORK_TREE", other.c_str(), 1);
  std::string found = MainCheckout(wt_);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_WORK_TREE");
  EXPECT_EQ(found, main_);
}

TEST_F(GitBoardTest, ExcludeFileCases) {
  const std::string file = main_ + "/.git/info/exclude";
  struct {
    std::string before;
    bool added;
    std::string after;
  } cases[] = {
      {"/.quillmoor\n", false, "/.quillmoor\n"},
      {"  .quillmoor/  \n", false, "  .quillmoor/  \n"},
      {"*.o", true, "*.o\n# Quillmoor task board\n.quillmoor/\n"},
      {"", true, "# Quillmoor task board\n.quillmoor/\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(file, c.before));
    EXPECT_EQ(EnsureExcluded(main_).value(), c.added) << c.before;
    EXPECT_EQ(base::ReadFile(file).value(), c.after);
  }
  ASSERT_TRUE(base::RemoveAll(main_ + "/.git/info"));
  EXPECT_EQ(EnsureExcluded(main_).value(), true);
  EXPECT_EQ(base::ReadFile(file).value(), "# Quillmoor task board\n.quillmoor/\n");

  // Outside a repository, nothing.
  std::string plain = state_.root() + "/plain";
  ASSERT_TRUE(base::MkdirAll(plain, 0755));
  EXPECT_EQ(EnsureExcluded(plain).value(), false);
  EXPECT_EQ(MainCheckout(plain), plain);
}

// Newer git can write a worktree's links relative to where they are kept
// (worktree.useRelativePaths): the back-link is read against the worktree's
// folder in the repository, not against wherever the instance runs.
TEST_F(GitBoardTest, RelativeWorktreeLinksStillLeadToTheMainCheckout) {
  ASSERT_TRUE(base::WriteFile(wt_ + "/.git", "gitdir: ../main/.git/worktrees/wt\n"));
  ASSERT_TRUE(base::WriteFile(main_ + "/.git/worktrees/wt/gitdir", "../../../../wt/.git\n"));
  EXPECT_EQ(MainCheckout(wt_), main_);
  ASSERT_TRUE(base::RemoveAll(main_ + "/.git/info"));
  EXPECT_EQ(EnsureExcluded(wt_).value(), true);
  EXPECT_TRUE(base::Stat(main_ + "/.git/info/exclude"));
}

TEST_F(GitBoardTest, OnlyTheRepositorysOwnLinksCount) {
  // A folder inside the checkout is a project of its own.
  std::string sub = main_ + "/sub";
  ASSERT_TRUE(base::MkdirAll(sub, 0755));
  EXPECT_EQ(MainCheckout(sub), sub);

  // A .git file that names another repository's folder does not make that
  // repository's checkout the home of this folder's board.
  std::string forged = state_.root() + "/forged";
  ASSERT_TRUE(base::MkdirAll(forged, 0755));
  ASSERT_TRUE(base::WriteFile(forged + "/.git", "gitdir: " + main_ + "/.git\n"));
  EXPECT_EQ(MainCheckout(forged), forged);
  ASSERT_TRUE(base::WriteFile(forged + "/.git", "gitdir: " + main_ + "/.git/worktrees/wt\n"));
  EXPECT_EQ(MainCheckout(forged), forged);
  EXPECT_EQ(EnsureExcluded(forged).value(), false);
  EXPECT_FALSE(base::Stat(main_ + "/.git/info/exclude") &&
               base::ReadFile(main_ + "/.git/info/exclude").value().find(".quillmoor") !=
                   std::string::npos);
}

}  // namespace
}  // namespace quillmoor::tasks
