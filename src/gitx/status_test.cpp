/*
 * Checks the status and worktree readers against real git repositories built in temporary folders,
 * and the two text parsers against handwritten output. The repository tests bring a checkout into
 * a known state with the RepoTest helpers, then compare what the readers return with it. A fake
 * git that sleeps stands in for a slow one to test the time limit.
 */
#include "gitx/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "gitx/index.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {
namespace {

using testing::FakeGit;
using testing::RepoTest;

class StatusTest : public RepoTest {};

TEST_F(StatusTest, UnbornBranch) {
  std::string repo = NewRepo();
  auto st = StatusOf(repo);
  ASSERT_TRUE(st) << st.error().Text();
  // Before the first commit git reports its commit as (initial), so Unborn is set and Commit and
  // Head stay empty, though the branch already has a name.
  EXPECT_TRUE(st->Unborn);
  EXPECT_EQ(st->Branch, "main");
  EXPECT_EQ(st->Commit, "");
  EXPECT_EQ(st->Head, "");
}

TEST_F(StatusTest, CountsChangesRenamesAndUntrackedFiles) {
  std::string repo = NewRepo();
  Write(repo + "/a.txt", "a\n");
  Write(repo + "/b.txt", "b\n");
  Write(repo + "/c.txt", "c\n");
  Commit(repo);
  Git(repo, {"mv", "a.txt", "renamed.txt"});  // one rename entry
  Write(repo + "/b.txt", "changed\n");        // one change
  Write(repo + "/new/1", "1");                // three untracked files in a new folder
  Write(repo + "/new/2", "2");
  Write(repo + "/new/sub/3", "3");
  Write(repo + "/gone.txt", "x");
  Git(repo, {"add", "gone.txt"});
  ASSERT_EQ(::unlink((repo + "/gone.txt").c_str()), 0);  // "AD": not counted
  auto st = StatusWithin(repo, std::chrono::seconds(10));
  ASSERT_TRUE(st) << st.error().Text();
  // The rename and the edit of b.txt make 2. The 3 relies on --untracked-files=all; by default git
  // would list the folder new/ as one entry.
  EXPECT_EQ(st->Dirty, 2);
  EXPECT_EQ(st->Untracked, 3);
  EXPECT_EQ(st->Branch, "main");
  EXPECT_EQ(st->Commit.size(), 40u);
  EXPECT_EQ(st->Head, st->Commit.substr(0, 7));
  EXPECT_FALSE(st->Detached);
  EXPECT_TRUE(st->HasChanges());
}

TEST_F(StatusTest, UpstreamAheadBehindAndAGoneUpstream) {
  std::string origin = NewRepo("origin");
  Write(origin + "/f", "1\n");
  Commit(origin);
  std::string clone = root() + "/clone";
  Git(root(), {"clone", "-q", origin, clone});
  Write(clone + "/mine", "m\n");
  Commit(clone, "mine");
  Write(origin + "/theirs", "t\n");
  Commit(origin, "theirs");
  Write(origin + "/theirs2", "t\n");
  Commit(origin, "theirs2");
  // Status compares with the clone's remote-tracking ref, so the two later commits in origin count
  // as behind only after a fetch.
  Git(clone, {"fetch", "-q"});
  auto st = StatusOf(clone);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Upstream, "origin/main");
  EXPECT_EQ(st->Ahead, 1);
  EXPECT_EQ(st->Behind, 2);

  // The branch's upstream setting survives this, so git still names origin/main but gives no
  // counts, and the parser clears the name.
  Git(clone, {"branch", "-q", "-r", "-d", "origin/main"});  // the upstream is gone
  st = StatusOf(clone);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Upstream, "");
  EXPECT_EQ(st->Ahead, 0);
  EXPECT_EQ(st->Behind, 0);
}

TEST_F(StatusTest, RebaseAndBisectInProgressNameTheirBranch) {
  std::string repo = NewRepo();
  Write(repo + "/f", "base\n");
  Commit(repo);
  Git(repo, {"checkout", "-q", "-b", "topic"});
  Write(repo + "/f", "topic\n");
  Commit(repo, "topic");
  Git(repo, {"checkout", "-q", "main"});
  Write(repo + "/f", "main\n");
  Commit(repo, "main");
  Git(repo, {"checkout", "-q", "topic"});
  // Run through RunCapture because the Git helper would fail the test on the non-zero exit
  // expected here.
  auto rebase = RunCapture({}, kQueryLimit, repo, {"rebase", "main"});
  ASSERT_FALSE(rebase);  // stops on the conflict
  auto st = StatusOf(repo);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Detached);
  EXPECT_EQ(st->Branch, "topic");
  EXPECT_EQ(st->Operation, "rebasing");
  EXPECT_EQ(st->Dirty, 1);  // the unmerged entry
  Git(repo, {"rebase", "--abort"});

  Git(repo, {"checkout", "-q", "main"});
  Git(repo, {"bisect", "start"});
  // Starting the bisect on main records that name; this checkout then detaches HEAD, without which
  // the notes would not be read.
  Git(repo, {"checkout", "-q", "HEAD~1"});
  st = StatusOf(repo);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Detached);
  EXPECT_EQ(st->Branch, "main");
  EXPECT_EQ(st->Operation, "bisecting");
}

TEST_F(StatusTest, AFailedReadGivesTheZeroStatus) {
  auto st = StatusOf(root());  // not a repository
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("git status: ", 0), 0u) << st.error().Text();
  // With exec the sleep replaces the shell, so the process started as git is itself the one that
  // outlasts the 300 ms limit.
  FakeGit fake(root() + "/bin", "exec sleep 60\n");
  auto slow = StatusWithin(root(), std::chrono::milliseconds(300));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::kErrDeadline));
}

TEST(ParseStatusTest, WindowsLineEndsAndOddLines) {
  // Each line ends in \r\n: unless the \r is stripped, (initial) and (detached) would not match.
  // The unreadable +x becomes 0 while -3 still gives 3, and of the last two lines the unmerged one
  // counts as dirty, the ignored one does not.
  Status st = ParseStatusV2(
      "# branch.oid (initial)\r\n# branch.head (detached)\r\n# branch.ab +x -3\r\n"
      "u UU N... 1 2 3 4 a b c f\r\n! ignored\r\n");
  EXPECT_TRUE(st.Unborn);
  EXPECT_TRUE(st.Detached);
  EXPECT_EQ(st.Ahead, 0);
  EXPECT_EQ(st.Behind, 3);
  EXPECT_EQ(st.Dirty, 1);
}

class WorktreeTest : public RepoTest {};

TEST_F(WorktreeTest, ListsWorktreesThroughTheCallersLinks) {
  std::string repo = NewRepo();
  Write(repo + "/f", "1\n");
  Commit(repo);
  Git(repo, {"worktree", "add", "-q", "-b", "feat", root() + "/wt"});
  ASSERT_EQ(::symlink(root().c_str(), (root() + "-link").c_str()), 0);
  // The repository is reached through a link, and the paths returned must keep that spelling, for
  // the sibling worktree as well.
  std::string linked = root() + "-link/repo";

  auto top = Root(linked + "/");
  ASSERT_TRUE(top) << top.error().Text();
  EXPECT_EQ(*top, linked);
  // The link lies beside root(), not in it, so it is removed by hand, before a failed check on the
  // list can return early.
  auto list = ListDetailed({}, linked);
  ::unlink((root() + "-link").c_str());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Path, linked);
  EXPECT_TRUE((*list)[0].Main);
  EXPECT_EQ((*list)[0].Branch, "main");
  EXPECT_EQ((*list)[1].Path, root() + "-link/wt");
  EXPECT_EQ((*list)[1].Branch, "feat");
  EXPECT_EQ((*list)[1].Status.Branch, "feat");
  EXPECT_FALSE((*list)[1].Main);

  EXPECT_EQ(IsWorktree(root() + "/wt"), true);
  EXPECT_EQ(IsWorktree(repo), false);
  // A folder outside a repository is an answer of false, not an error.
  auto outside = IsWorktree(state_.home());
  ASSERT_TRUE(outside) << outside.error().Text();
  EXPECT_FALSE(*outside);

  auto branches = Branches(repo);
  ASSERT_TRUE(branches);
  ASSERT_EQ(branches->size(), 2u);
  for (const Branch& b : *branches) {
    EXPECT_EQ(b.Current, b.Name == "main");
    EXPECT_EQ(b.CheckedIn, b.Name == "main" ? repo : root() + "/wt");
  }
  EXPECT_EQ(CurrentBranch(root() + "/wt"), "feat");
  EXPECT_TRUE(BranchExists(repo, "feat"));
  // A name that looks like an option must come back as not found.
  EXPECT_FALSE(BranchExists(repo, "-h"));
  EXPECT_FALSE(BranchExists(repo, "nope"));

  auto common = CommonDir(root() + "/wt");
  ASSERT_TRUE(common);
  EXPECT_EQ(*common, FoldPath(repo + "/.git"));

  // A worktree whose folder was deleted is prunable and gets no status.
  base::RemoveAll(root() + "/wt");
  list = ListDetailed({}, repo);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[1].Prunable);
  // The branch name comes from the worktree list rather than the deleted folder, so the label
  // survives without a status.
  EXPECT_EQ((*list)[1].Status, Status{});
  EXPECT_EQ((*list)[1].Label(), "feat");
}

// Fields are set from the weakest source to the strongest, and each new one takes over the label:
// folder name, detached commit cut to seven characters, branch in operation, then the checked-out
// branch.
TEST(WorktreeLabelTest, FallsBackInOrder) {
  Worktree w;
  w.Path = "/x/y";
  EXPECT_EQ(w.Label(), "y");
  w.Detached = true;
  w.Head = "1a2b3c4d5e";
  EXPECT_EQ(w.Label(), "detached@1a2b3c4");
  w.Status.Branch = "topic";
  w.Status.Operation = "rebasing";
  EXPECT_EQ(w.Label(), "topic (rebasing)");
  w.Branch = "b";
  EXPECT_EQ(w.Label(), "b");

  // The second entry ends without a blank line and must still be kept; the callback returns paths
  // unchanged.
  auto list = ParseWorktreeList(
      "worktree /a\r\nHEAD 00\r\nbranch refs/heads/m\r\n\r\nworktree /b\r\ndetached\r\nlocked "
      "why\r\n",
      [](const std::string& p) { return p; });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Main);
  EXPECT_EQ(list[0].Branch, "m");
  EXPECT_TRUE(list[1].Detached);
  EXPECT_TRUE(list[1].Locked);
}

}  // namespace
}  // namespace quillmoor::gitx
