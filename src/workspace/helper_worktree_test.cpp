/*
 * Runs branch naming and the making and removing of worktrees against real git repositories. Most
 * tests prepare a worktree, change one thing in it or around it, and compare the whole sentence
 * that DiscardMade returns, so a change of wording in helper_worktree.cpp has to be made here too.
 * The last test follows a hook from refusal to acceptance.
 */
#include "workspace/helper_worktree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "gitx/programs.h"
#include "gitx/queries.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"
#include "store/records.h"

namespace quillmoor::workspace {
namespace {

// The 40 b's are collected as "fix-" and 29 of them, 33 characters in all, and the cut at 32
// leaves 28. Umlauts and ß count as letters, one character each.
TEST(BranchNameForTest, SlugsOfTasks) {
  struct {
    std::string task, branch;
  } cases[] = {
      {"Tidy the export page!", "agent/tidy-the-export-page"},
      {"?!..", "agent/task"},
      {"", "agent/task"},
      {"Refactor the authentication middleware for sessions", "agent/refactor-the-authentication"},
      {std::string(40, 'x'), "agent/" + std::string(32, 'x')},
      // character 33 is a dash: cut right there
      {std::string(32, 'a') + " b", "agent/" + std::string(32, 'a')},
      // the last dash within 32 is before index 9: cut at 32 regardless
      {"fix " + std::string(40, 'b'), "agent/fix-" + std::string(28, 'b')},
      {"Überprüfe die Größe 42", "agent/überprüfe-die-größe-42"},
  };
  for (const auto& c : cases) EXPECT_EQ(BranchNameFor(c.task), c.branch) << c.task;
}

// Every test starts with a repository called proj that has one commit, because a new worktree
// needs a commit to start from. The names in the expected messages are built from proj and the
// branch.
class DiscardTest : public gitx::testing::RepoTest {
 protected:
  void SetUp() override {
    repo_ = NewRepo("proj");
    Write(repo_ + "/a.txt", "a\n");
    Commit(repo_);
  }
  MadeWorktree Prepare(const std::string& branch) {
    auto [made, st] = PrepareWorktreeNew(repo_, branch);
    // A failed ASSERT returns without a value, which a function returning MadeWorktree does not
    // allow, so the failure is only noted here.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return made;
  }
  std::string Discard(const MadeWorktree& made) {
    return DiscardMade(repo_, base::Error::New("start failed"), made).Text();
  }
  std::string repo_;
};

TEST_F(DiscardTest, UntouchedWorktreeAndBranchAreRemoved) {
  MadeWorktree made = Prepare("agent/x");
  EXPECT_TRUE(made.WorktreeCreated);
  EXPECT_TRUE(made.BranchCreated);
  // The new branch starts at the commit checked out in the repository, so both ids agree once the
  // line end of git's output is trimmed.
  EXPECT_EQ(made.Start, base::TrimSpace(Git(repo_, {"rev-parse", "HEAD"})));
  base::Error err = DiscardMade(repo_, base::Error::New("start failed"), made);
  EXPECT_EQ(err.Text(),
            "start failed (the worktree and branch agent/x that were made for it were removed)");
  // The sentence in parentheses is added around the original error, which must stay reachable for
  // callers that look at the cause.
  EXPECT_EQ(err.Cause().Text(), "start failed");
  EXPECT_FALSE(base::IsDir(made.Path));
  EXPECT_FALSE(gitx::BranchExists(repo_, "agent/x"));
}

TEST_F(DiscardTest, BranchThatWasThereBeforeIsKept) {
  Git(repo_, {"branch", "old"});
  MadeWorktree made = Prepare("old");
  EXPECT_TRUE(made.WorktreeCreated);
  EXPECT_FALSE(made.BranchCreated);
  EXPECT_EQ(Discard(made), "start failed (the worktree proj-old that was made for it was removed; "
                           "the branch old was there before and was kept)");
  EXPECT_TRUE(gitx::BranchExists(repo_, "old"));
  // A reused worktree was not made now, so nothing of it is touched.
  MadeWorktree first = Prepare("reuse");
  // The second call finds the worktree of the first and marks nothing as created, so discarding it
  // returns the bare spawn error.
  MadeWorktree second = Prepare("reuse");
  EXPECT_EQ(second.Path, first.Path);
  EXPECT_FALSE(second.WorktreeCreated);
  EXPECT_EQ(Discard(second), "start failed");
  EXPECT_TRUE(base::IsDir(first.Path));
}

TEST_F(DiscardTest, WorkThatCameSinceKeepsIt) {
  MadeWorktree made = Prepare("agent/files");
  // Seven files are two more than the message lists by name.
  for (int i = 1; i <= 7; ++i) Write(made.Path + "/n" + std::to_string(i), "x");
  EXPECT_EQ(Discard(made),
            "start failed (its worktree proj-agent-files was kept: it holds files that were not "
            "checked out, n1, n2, n3, n4, n5 and 2 more)");
  EXPECT_TRUE(base::IsDir(made.Path));

  MadeWorktree edited = Prepare("agent/edit");
  // a.txt was checked out, so this edit does not count as an extra file and gets as far as the
  // check for changes.
  Write(edited.Path + "/a.txt", "changed\n");
  EXPECT_EQ(Discard(edited), "start failed (its worktree proj-agent-edit was kept: it has changes "
                             "in it that were made since)");

  MadeWorktree moved = Prepare("agent/moved");
  Write(moved.Path + "/b.txt", "b\n");
  // After the commit there are no extra files and no changes left; only HEAD differs from the
  // recorded start.
  Commit(moved.Path);
  EXPECT_EQ(Discard(moved), "start failed (its worktree proj-agent-moved was kept: it has moved "
                            "on from where it was made)");
  EXPECT_TRUE(gitx::BranchExists(repo_, "agent/moved"));

  MadeWorktree hidden = Prepare("agent/hidden");
  // The flag alone keeps the worktree, without any edit to a.txt, because git would no longer show
  // one.
  Git(hidden.Path, {"update-index", "--assume-unchanged", "a.txt"});
  EXPECT_EQ(Discard(hidden), "start failed (its worktree proj-agent-hidden was kept: git is told "
                             "not to look at a.txt (assume-unchanged or skip-worktree))");
}

TEST_F(DiscardTest, PlannedAndRefusedWorktrees) {
  // The planned folder lies beside the repository, and the slash in the branch name becomes a
  // dash.
  EXPECT_EQ(PlannedWorktree(repo_, "agent/p"), base::DirName(repo_) + "/proj-agent-p");
  auto inside = worktreeFor(repo_, "main");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().Text(),
            "main is checked out in proj itself, so a worktree of its own cannot be made for it");
  const std::string plain = root() + "/plain";
  ASSERT_TRUE(base::MkdirAll(plain, 0755));
  EXPECT_EQ(worktreeFor(plain, "x").error().Text(), plain + " is not a git repository");
  // Planning falls back to the folder itself where making a worktree is an error.
  EXPECT_EQ(PlannedWorktree(plain, "x"), plain);
}

// An agent asks for the worktree, so nobody can be asked about a
// post-checkout hook the user never accepted: the checkout is refused, and
// nothing runs, until the user has accepted it (as from the Changes sheet).
TEST_F(DiscardTest, AnUnapprovedCheckoutHookRefusesTheWorktree) {
  // The hook leaves this file behind when it runs, so its presence or absence tells whether git
  // started the hook.
  const std::string marker = root() + "/hook-ran";
  const std::string hook = repo_ + "/.git/hooks/post-checkout";
  Write(hook, "#!/bin/sh\ntouch '" + marker + "'\n");
  // git ignores a hook that is not executable, and the test would then prove nothing.
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  auto refused = worktreeFor(repo_, "agent/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "proj's git settings or hooks run programs the user has not approved, so no worktree "
            "was made; the user approves them from the Changes sheet");
  EXPECT_FALSE(base::Lstat(marker).has_value());
  // The refusal must come before git is asked to add anything, so not even the branch may exist.
  EXPECT_FALSE(gitx::BranchExists(repo_, "agent/x"));

  auto report = gitx::ScanPrograms(repo_);
  ASSERT_TRUE(report.has_value());
  // Stored under the repository name from the scan report, which is the key
  // checkoutProgramsAccepted looks up.
  ASSERT_TRUE(store::SaveGitSeen(report->Repo, report->AcceptableIDs()).has_value());
  auto made = worktreeFor(repo_, "agent/x");
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // The hook does run once it is accepted, so its silence above came from the refusal and not from
  // a hook that could not start.
  EXPECT_TRUE(base::Lstat(marker).has_value());
}

}  // namespace
}  // namespace quillmoor::workspace
