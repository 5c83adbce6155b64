/*
 * Exercises worktree naming, creation, removal and pruning. The naming test is a plain table; the
 * others make a repository through the fixture, run the functions on it, and check the error
 * wording as well as what is left in git's list and on disk. Steps within a test build on earlier
 * ones, so their order matters. Two tests put a FakeGit script in front, which hands the commands
 * it does not fail on to the real git.
 */
#include "gitx/worktree_edit.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {
namespace {

using testing::FakeGit;
using testing::RepoTest;

class WorktreeEditTest : public RepoTest {
 protected:
  // A repository "proj" with one commit.
  std::string Proj() {
    // The "src" level gives the repository a parent folder of its own, where the tests place
    // worktrees beside "proj".
    std::string repo = NewRepo("src/proj");
    Write(repo + "/a.txt", "a\n");
    Commit(repo);
    return repo;
  }
  // Asks git's list and not the disk, so a worktree whose folder was deleted still counts as
  // registered.
  bool Registered(const std::string& repo, const std::string& path) {
    auto f = FindWorktree(repo, path);
    return f && f->second;
  }
};

TEST(WorktreeNames, SegmentsAndSuggestions) {
  struct {
    std::string branch, segment;
  } segs[] = {
      {"feature/login", "feature-login"}, {"./..//", "worktree"}, {"a/b", "a-b"},
      {"a-b", "a-b"},                     {"fix  me!", "fix-me"}, {"ünï/cødé", "ünï-cødé"},
      {"-.x_y.-", "x_y"},
  };
  // "./..//" covers the fallback name, and "ünï/cødé" shows that letters outside ASCII are kept.
  for (const auto& c : segs) EXPECT_EQ(worktreeSegment(c.branch), c.segment) << c.branch;
  struct {
    std::string name, suggestion;
  } sugs[] = {
      {"fix me", "fix-me"}, {"a..b.lock", "a.b"}, {"x@{1}", "x@-1}"},
      {"/a:b~c/", "a-b-c"}, {"..", ""},           {"we.lock.lock", "we"},
  };
  // In "/a:b~c/" the colon and tilde become dashes, while the slashes are allowed inside a name
  // and are only trimmed at the ends.
  for (const auto& c : sugs) EXPECT_EQ(branchSuggestion(c.name), c.suggestion) << c.name;
}

TEST_F(WorktreeEditTest, ProposedFoldersPassOverTakenNames) {
  std::string repo = Proj();
  const std::string parent = base::DirName(repo);
  EXPECT_EQ(WorktreePaths(repo, {"feature/login"}),
            std::vector<std::string>{parent + "/proj-feature-login"});
  // An ordinary folder that git knows nothing about is enough to take the name.
  ASSERT_TRUE(base::MkdirAll(parent + "/proj-feature-login", 0755));
  EXPECT_EQ(WorktreePaths(repo, {"feature/login"}),
            std::vector<std::string>{parent + "/proj-feature-login-2"});
  // Two branches of one call that map to the same segment.
  EXPECT_EQ(WorktreePaths(repo, {"a/b", "a-b"}),
            (std::vector<std::string>{parent + "/proj-a-b", parent + "/proj-a-b-2"}));
  // A registered worktree whose folder is gone still holds its name.
  Git(repo, {"worktree", "add", "-q", parent + "/proj-gone", "-b", "gone"});
  // Deletes the folder behind git's back, so the record stays and only the list can show that the
  // name is taken.
  ASSERT_TRUE(base::RemoveAll(parent + "/proj-gone"));
  EXPECT_EQ(WorktreePaths(repo, {"gone"}), std::vector<std::string>{parent + "/proj-gone-2"});
}

TEST_F(WorktreeEditTest, NewBranchAndItsRefusals) {
  std::string repo = Proj();
  const std::string path = base::DirName(repo) + "/proj-w";
  ASSERT_TRUE(AddNewBranch(repo, path, "w"));
  EXPECT_TRUE(Registered(repo, path));
  EXPECT_EQ(CurrentBranch(path), "w");
  // Uses a fresh path, so the existing branch is the only thing in the way.
  auto again = AddNewBranch(repo, base::DirName(repo) + "/x", "w");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "a branch called w already exists, so it was not taken for a new worktree");
  EXPECT_EQ(AddNewBranch(repo, path, "").error().Text(), "a new worktree needs a branch name");

  // No branch has this name, so AddFrom takes the new-branch way and stops at the name check.
  auto bad = AddFrom(repo, base::DirName(repo) + "/y", "fix me", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"fix me\" cannot be a branch name"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(bad.error().Text(), "; \"fix-me\" would do"));
  // The refusal comes before git's add, so no folder appears.
  EXPECT_FALSE(base::IsDir(base::DirName(repo) + "/y"));
  // Takes two repairs: ".." shrinks to give "a.b.lock", then the ending is cut to give "a.b".
  auto lock = AddFrom(repo, base::DirName(repo) + "/y", "a..b.lock", "");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(base::HasSuffix(lock.error().Text(), "; \"a.b\" would do"));
}

TEST_F(WorktreeEditTest, FailedNewBranchLeavesNothingBehind) {
  std::string repo = Proj();
  // A file where the folder should go makes git's add fail after the branch
  // is made.
  const std::string path = Write(base::DirName(repo) + "/blocker", "x");
  auto r = AddNewBranch(repo, path, "doomed");
  ASSERT_FALSE(r);
  EXPECT_FALSE(BranchExists(repo, "doomed"));
  EXPECT_FALSE(Registered(repo, path));
  // The blocking file was there before the call, so the undo must leave it alone.
  EXPECT_TRUE(base::ReadFile(path).has_value());
}

TEST_F(WorktreeEditTest, ExistingBranchIgnoresBaseAndNamesWhereItIsOut) {
  std::string repo = Proj();
  Git(repo, {"branch", "side"});
  const std::string p1 = base::DirName(repo) + "/one";
  // The base names nothing, so success shows that it was never passed to git.
  ASSERT_TRUE(AddFrom(repo, p1, "side", "no-such-base"));
  EXPECT_EQ(CurrentBranch(p1), "side");
  auto twice = AddFrom(repo, base::DirName(repo) + "/two", "side", "");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(),
            "side is already checked out in " + p1 +
                "; open an agent there from the list, or give the new worktree a branch of its "
                "own");
  // With the folder gone but the record kept, the same request must now point to Prune instead of
  // to an open worktree.
  ASSERT_TRUE(base::RemoveAll(p1));
  auto stale = AddFrom(repo, base::DirName(repo) + "/two", "side", "");
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().Text().find("is still recorded as checked out in " + p1 +
                                      ", which no longer exists; Prune"),
            std::string::npos);
  auto pruned = Prune(repo);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  // The first call dropped the only stale record, so a second finds none.
  EXPECT_EQ(*Prune(repo), 0);
  // Detached at a base.
  const std::string p3 = base::DirName(repo) + "/three";
  ASSERT_TRUE(AddFrom(repo, p3, "", "main"));
  EXPECT_EQ(CurrentBranch(p3), "");
}

TEST_F(WorktreeEditTest, RemoveKeepsWorkUnlessForcedAndLockedAlways) {
  std::string repo = Proj();
  const std::string path = base::DirName(repo) + "/proj-r";
  ASSERT_TRUE(AddNewBranch(repo, path, "r"));
  // One untracked file and one edited tracked file, which give the "1 changed, 1 new" expected
  // below.
  Write(path + "/new.txt", "n");
  Write(path + "/a.txt", "changed");
  auto kept = Remove(repo, path, false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text(),
            "proj-r has uncommitted work now (1 changed, 1 new); refresh the list and remove it "
            "again to discard it, or commit it first");
  EXPECT_TRUE(Registered(repo, path));

  // The worktree is still dirty here, yet the forced removal must fail on the lock alone.
  Git(repo, {"worktree", "lock", path});
  auto locked = Remove(repo, path, true);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "r is locked, so it is kept; unlock it first with: git "
                                   "worktree unlock \"" + path + "\"");
  Git(repo, {"worktree", "unlock", path});
  // After unlocking, the same forced call succeeds and discards both files.
  ASSERT_TRUE(Remove(repo, path, true));
  EXPECT_FALSE(Registered(repo, path));
  EXPECT_FALSE(base::IsDir(path));

  EXPECT_EQ(Remove(repo, " ", false).error().Text(), "which worktree? no path was given");
  EXPECT_EQ(Remove(repo, "/nowhere", false).error().Text(),
            "/nowhere is not a worktree of this repository");
  EXPECT_FALSE(Remove(repo, repo, true));  // git refuses the main worktree

  // A worktree whose folder is gone is pruned instead.
  ASSERT_TRUE(AddNewBranch(repo, path, "r2"));
  ASSERT_TRUE(base::RemoveAll(path));
  // Succeeds without force, since a missing folder has no uncommitted work to protect.
  ASSERT_TRUE(Remove(repo, path, false));
  EXPECT_FALSE(Registered(repo, path));
}

TEST_F(WorktreeEditTest, DeleteBranchRefusesOptionsAndBlanks) {
  std::string repo = Proj();
  // The script leaves a mark in "ran" each time git is started, then runs the real one.
  FakeGit fake(root() + "/fakebin", "echo ran >> " + root() + "/ran\nexec \"$REAL_GIT\" \"$@\"\n");
  for (std::string name : {"-D", "   ", ""}) {
    auto r = DeleteBranch(repo, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), base::Quote(name) + " is not a branch that can be deleted");
  }
  // No mark means the refusals came before git was started. This must be checked ahead of the
  // branch command below, which may leave one.
  EXPECT_FALSE(base::ReadFile(root() + "/ran").has_value());
  Git(repo, {"branch", "gone"});
  EXPECT_TRUE(DeleteBranch(repo, "gone"));
  EXPECT_FALSE(BranchExists(repo, "gone"));
}

TEST_F(WorktreeEditTest, LostRaceIsRetriedAtMostFiveTimes) {
  std::string repo = Proj();
  const std::string count = root() + "/adds";
  // Every add fails the way a reader meeting a half-written record does.
  FakeGit fake(root() + "/fakebin",
               "for a in \"$@\"; do if [ \"$a\" = add ]; then echo x >> " + count +
                   "; echo \"fatal: failed to read $PWD/.git/worktrees/x/gitdir\" >&2; exit 128; "
                   "fi; done\nexec \"$REAL_GIT\" \"$@\"\n");
  // Takes at least a second, because the pauses between the five attempts add up to that.
  auto r = AddNewBranch(repo, base::DirName(repo) + "/race", "race");
  ASSERT_FALSE(r);
  EXPECT_TRUE(lostWorktreeRace(r.error()));
  // Each failed add wrote one line. The final newline is trimmed first so that it does not count
  // as a sixth piece.
  EXPECT_EQ(base::Split(base::TrimSpace(*base::ReadFile(count)), "\n").size(), 5u);
  // Has the first fragment but no "/worktrees/" path, so it must not be retried.
  EXPECT_FALSE(lostWorktreeRace(base::Error::New("fatal: failed to read something")));
}

TEST_F(WorktreeEditTest, DefaultBase) {
  std::string repo = NewRepo("fresh");
  EXPECT_EQ(DefaultBase(repo), "");  // a branch with no commit yet
  Write(repo + "/a", "a");
  Commit(repo);
  EXPECT_EQ(DefaultBase(repo), "main");
  // Detached with no operation in progress, so neither a current branch nor an operation's branch
  // can be offered.
  Git(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(DefaultBase(repo), "HEAD");
}

}  // namespace
}  // namespace quillmoor::gitx
