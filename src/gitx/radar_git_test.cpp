// The radar's git layer against real repositories: base candidates,
// snapshots of checkouts, merge prediction and the version probe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "gitx/bases.h"
#include "gitx/mergetree.h"
#include "gitx/snapshot.h"
#include "gitx/test_repo.h"
#include "gitx/worktree.h"

namespace quillmoor::gitx {
namespace {

using testing::RepoTest;

// Points TMPDIR at a folder under the test's own root, so scratch folders are made and swept there
// and not in the real temporary folder. The variable belongs to the whole process, so the
// destructor puts it back.
class RadarGitTest : public RepoTest {
 protected:
  RadarGitTest() {
    tmp_ = root() + "/tmp";
    base::MkdirAll(tmp_, 0700);
    old_tmp_ = base::Getenv("TMPDIR");
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~RadarGitTest() override {
    // Getenv gives a plain string, so an empty value stands for a variable that was not set.
    if (old_tmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
  }
  // Trimmed because git ends its answer with a newline and the tests compare bare IDs.
  std::string Rev(const std::string& dir, const std::string& what) {
    return base::TrimSpace(Git(dir, {"rev-parse", what}));
  }
  // A repository on main with a.txt of ten lines, committed.
  std::string Seeded() {
    std::string repo = NewRepo();
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "line " + std::to_string(i) + "\n";
    Write(repo + "/a.txt", text);
    // A second file lets a test change something apart from a.txt, as the clean merge further down
    // does.
    Write(repo + "/b.txt", "b\n");
    Commit(repo, "first");
    return repo;
  }
  // Made from the common git directory, so one scratch serves every worktree of the repository.
  // The checks are EXPECT_ because ASSERT_ cannot be used in a function that returns a value.
  std::shared_ptr<Scratch> NewScratchFor(const std::string& repo) {
    auto common = CommonDir(repo);
    EXPECT_TRUE(common.has_value());
    auto sc = NewScratch(*common);
    EXPECT_TRUE(sc.has_value()) << (sc ? "" : sc.error().Text());
    return *sc;
  }
  std::string tmp_, old_tmp_;
};

TEST_F(RadarGitTest, BasesInOrderOfPreferenceWithWatchedDuplicates) {
  std::string repo = Seeded();
  std::string c1 = Rev(repo, "HEAD");
  Write(repo + "/c.txt", "c\n");
  Commit(repo, "second");
  std::string c2 = Rev(repo, "HEAD");
  // Gives each base its own commit: main is at c2, origin/main at c1, and master at c3, which
  // grows from c1. Mixed-up entries would therefore show in the IDs.
  Git(repo, {"update-ref", "refs/remotes/origin/main", c1});
  Git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  Git(repo, {"checkout", "-q", "-b", "master", c1});
  Write(repo + "/m.txt", "m\n");
  Commit(repo, "on master");
  std::string c3 = Rev(repo, "HEAD");
  // Returns the main worktree to main, the branch expected first in the list.
  Git(repo, {"checkout", "-q", "main"});

  auto b = ResolveBases({}, repo);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  const Bases& bases = **b;
  ASSERT_EQ(bases.List.size(), 3u);
  EXPECT_EQ(bases.List[0].Ref, "refs/heads/main");
  EXPECT_EQ(bases.List[0].ID, c2);
  EXPECT_EQ(bases.List[1].Ref, "refs/remotes/origin/main");
  EXPECT_EQ(bases.List[2].Ref, "refs/heads/master");
  EXPECT_EQ(bases.List[2].ID, c3);
  // The key joins the IDs in list order, so a moved base or another order changes it.
  EXPECT_EQ(bases.Key(), c2 + "," + c1 + "," + c3);
  // main is listed once but watched twice: duplicates are dropped from List and kept in watch.
  int mains = 0;
  for (const Base& w : bases.watch) mains += w.Ref == "refs/heads/main";
  EXPECT_EQ(mains, 2);
  EXPECT_EQ(*bases.Fresh({}), true);

  // A commit on the main worktree's branch, a moved origin/main, a deleted
  // watched branch: each makes the bases stale.
  Write(repo + "/d.txt", "d\n");
  Commit(repo, "third");
  EXPECT_EQ(*bases.Fresh({}), false);
  // Resolved anew before the next change. The old bases are already stale, so checking them again
  // would prove nothing about origin/main.
  auto again = ResolveBases({}, repo);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*(*again)->Fresh({}), true);
  Git(repo, {"update-ref", "refs/remotes/origin/main", c2});
  EXPECT_EQ(*(*again)->Fresh({}), false);
  auto third = ResolveBases({}, repo);
  // Needs -D, because master holds a commit that main lacks.
  Git(repo, {"branch", "-q", "-D", "master"});
  EXPECT_EQ(*(*third)->Fresh({}), false);
}

TEST_F(RadarGitTest, NoBaseBranchAndUnbornMain) {
  std::string repo = Seeded();
  // Renaming main and detaching HEAD leaves neither a branch called main or master nor a
  // checked-out branch to fall back on.
  Git(repo, {"branch", "-q", "-m", "main", "trunk"});
  Git(repo, {"checkout", "-q", "--detach"});
  auto b = ResolveBases({}, repo);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(base::Is(b.error(), kErrNoBase));
  EXPECT_EQ(b.error().Text(), "no base branch was found");

  // A main worktree on an unborn branch: its branch is tried and skipped, and
  // its HEAD is not watched.
  std::string other = NewRepo("other");
  // An orphan checkout puts HEAD on a branch that has no commit yet.
  Git(other, {"checkout", "-q", "--orphan", "fresh"});
  Git(repo, {"checkout", "-q", "trunk"});
  Git(repo, {"branch", "-q", "main"});
  // Resolving from a detached linked worktree shows that the main worktree's branch is the one
  // used: trunk is checked out there and comes first, although a branch called main exists again.
  Git(repo, {"worktree", "add", "-q", "--detach", root() + "/wt-unborn"});
  auto u = ResolveBases({}, root() + "/wt-unborn");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ((*u)->List[0].Ref, "refs/heads/trunk");
  auto none = ResolveBases({}, other);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), kErrNoBase));
}

TEST_F(RadarGitTest, ChooseBaseTakesTheFewestCommitsBeyond) {
  std::string repo = Seeded();
  std::string root_commit = Rev(repo, "HEAD");
  // Builds a line of commits: the root, two more on main, then one on work. Seen from head, the
  // root is 3 commits back and second_base is 1 back.
  for (int i = 0; i < 2; ++i) {
    Write(repo + "/n" + std::to_string(i), "x\n");
    Commit(repo);
  }
  std::string second_base = Rev(repo, "HEAD");
  Git(repo, {"checkout", "-q", "-b", "work"});
  Write(repo + "/w", "w\n");
  Commit(repo);
  std::string head = Rev(repo, "HEAD");
  Bases two;
  // The worse base stands first, so taking the first entry without counting would fail the test.
  two.List = {{"refs/heads/a", root_commit}, {"refs/heads/b", second_base}};
  auto chosen = ChooseBase({}, repo, head, two);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().Text();
  EXPECT_EQ(*chosen, second_base);  // 1 beyond it, 3 beyond the other

  Bases tie;
  // The commit asked about is second_base, which both bases contain, so neither leaves any commit
  // beyond it.
  tie.List = {{"refs/heads/a", second_base}, {"refs/heads/b", head}};
  EXPECT_EQ(*ChooseBase({}, repo, second_base, tie), second_base);  // 0 and 0: the first

  Bases one;
  // No such object exists in the repository, so getting the ID back shows that a single base is
  // returned unchecked.
  one.List = {{"refs/heads/x", "0123456789012345678901234567890123456789"}};
  EXPECT_EQ(*ChooseBase({}, repo, head, one), one.List[0].ID);  // without asking git

  std::string lonely = NewRepo("lonely");
  Write(lonely + "/z", "z\n");
  Commit(lonely);
  // Fetching from a separate repository brings in a history that shares no commit with head.
  Git(repo, {"fetch", "-q", lonely, "main:refs/heads/lonely"});
  Bases unrelated;
  // Two entries are needed, since a list of one is returned without looking at history.
  unrelated.List = {{"refs/heads/lonely", Rev(repo, "refs/heads/lonely")},
                    {"refs/heads/lonely2", Rev(repo, "refs/heads/lonely")}};
  unrelated.List[1].ID = unrelated.List[0].ID;
  auto none = ChooseBase({}, repo, head, unrelated);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), kErrNoSharedBase));
}

TEST_F(RadarGitTest, SnapshotHoldsStagedUnstagedAndUntrackedWorkWithoutTouchingTheCheckout) {
  std::string repo = Seeded();
  std::string base_commit = Rev(repo, "HEAD");
  Write(repo + "/staged.txt", "staged\n");
  Git(repo, {"add", "staged.txt"});
  Write(repo + "/a.txt", "changed\n");
  Write(repo + "/new/untracked.txt", "new\n");
  // Recorded after "git add", which itself changes the index and writes an object, so any later
  // difference would come from the snapshot.
  std::string index_before = *base::ReadFile(repo + "/.git/index");
  auto objects_before = base::ReadDirNames(repo + "/.git/objects");

  auto sc = NewScratchFor(repo);
  // The last argument is true here, where the checkout holds uncommitted work, and false in the
  // next test, where it holds none.
  auto snap = Snapshot({}, repo, *sc, base_commit, true);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_FALSE(snap->Blank);
  EXPECT_EQ(snap->Head, base_commit);
  EXPECT_NE(snap->Commit, base_commit);
  // These variables point git at the scratch's object store. Without them the repository does not
  // know the snapshot's commit, as the cat-file check further down confirms.
  std::vector<std::string> env = sc->Env();
  // Prints the parent and author: the snapshot is one commit directly on top of HEAD, made under
  // the radar's own identity and not the user's.
  auto show = RunEnvOut({}, repo, env, {"log", "-1", "--format=%P %an <%ae>", snap->Commit});
  ASSERT_TRUE(show.has_value()) << show.error().Text();
  EXPECT_EQ(*show, base_commit + " Quillmoor <" + kRadarEmail + ">");
  auto files = RunEnvOut({}, repo, env, {"ls-tree", "-r", "--name-only", snap->Commit});
  ASSERT_TRUE(files.has_value());
  EXPECT_NE(files->find("staged.txt"), std::string::npos);
  EXPECT_NE(files->find("new/untracked.txt"), std::string::npos);
  std::vector<std::string> want = {"a.txt", "new/untracked.txt", "staged.txt"};
  std::vector<std::string> got = snap->Paths;
  // Sorted first, so the test does not depend on the order of Paths.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // The checkout's index, HEAD and objects are as they were.
  EXPECT_EQ(*base::ReadFile(repo + "/.git/index"), index_before);
  EXPECT_EQ(Rev(repo, "HEAD"), base_commit);
  EXPECT_EQ(base::ReadDirNames(repo + "/.git/objects").value(), objects_before.value());
  auto missing = RunCapture({}, kQueryLimit, repo, {"cat-file", "-e", snap->Commit});
  EXPECT_FALSE(missing.has_value());  // the commit lives in the scratch alone

  // Closing removes the folder, and a snapshot asked for afterwards must be refused with an error.
  ASSERT_TRUE(sc->Close().has_value());
  EXPECT_FALSE(base::IsDir(sc->Root()));
  auto refused = Snapshot({}, repo, *sc, base_commit, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "no scratch directory to work in");
}

TEST_F(RadarGitTest, SnapshotWithoutWorkAndMovesBetweenFolders) {
  std::string repo = Seeded();
  std::string base_commit = Rev(repo, "HEAD");
  auto sc = NewScratchFor(repo);
  // HEAD is the base itself and nothing is uncommitted, so there is nothing to compare. Unrelated
  // stays false, which tells this blank result from the one with no shared history.
  auto blank = Snapshot({}, repo, *sc, base_commit, false);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->Blank);
  EXPECT_FALSE(blank->Unrelated);
  EXPECT_EQ(base::ReadDirNames(sc->Root() + "/obj").value(),
            std::vector<std::string>{"info"});  // nothing written

  Write(repo + "/a/b/x", "moved file with enough text to be found as a rename\n");
  Commit(repo);
  std::string with_x = Rev(repo, "HEAD");
  // "git mv" does not create the folder it moves into.
  base::MkdirAll(repo + "/c", 0755);
  // This takes the last file out of a/b, and so out of a, which is why both are expected in Dirs.
  // Renaming b.txt within the top folder adds nothing there.
  Git(repo, {"mv", "a/b/x", "c/x"});
  Git(repo, {"mv", "b.txt", "b2.txt"});
  Commit(repo);
  auto moved = Snapshot({}, repo, *sc, with_x, false);
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  // With no uncommitted work the snapshot is HEAD itself and no new commit is made.
  EXPECT_EQ(moved->Commit, Rev(repo, "HEAD"));
  EXPECT_EQ(moved->Commit, moved->Head);
  std::vector<std::string> paths = moved->Paths;
  std::sort(paths.begin(), paths.end());
  // A rename counts under both its old and its new name.
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b/x", "b.txt", "b2.txt", "c/x"}));
  EXPECT_EQ(moved->Dirs, (std::vector<std::string>{"a/b", "a"}));
}

TEST_F(RadarGitTest, SnapshotRefusals) {
  std::string repo = Seeded();
  std::string base_commit = Rev(repo, "HEAD");
  auto sc = NewScratchFor(repo);

  // One file over 25 MiB, then more than 100 MiB in all.
  {
    std::string big = repo + "/big.bin";
    base::WriteFile(big, "");
    // Extends the empty file to 26 MiB without writing the data, which puts it just over the 25
    // MiB allowed for one file.
    ASSERT_EQ(::truncate(big.c_str(), 26 << 20), 0);
    auto s = Snapshot({}, repo, *sc, base_commit, true);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), kErrWorkTooLarge));
    EXPECT_EQ(s.error().Text(), "the changed files are too large to compare: big.bin is 26 MB");
    // Removed so the size limit does not get in the way of the later refusals.
    base::Remove(big);
  }
  {
    std::vector<std::string> names;
    // Five files of 21 MiB make 105 MiB. Each is below the 25 MiB limit for one file, so only the
    // 100 MiB total can cause the refusal.
    for (int i = 0; i < 5; ++i) {
      std::string p = repo + "/part" + std::to_string(i);
      base::WriteFile(p, "");
      ASSERT_EQ(::truncate(p.c_str(), 21 << 20), 0);
      names.push_back("part" + std::to_string(i));
    }
    auto st = checkSize(repo, names, int64_t{25} << 20, int64_t{100} << 20);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "the changed files are too large to compare: more than 100 MB in all");
    for (const auto& n : names) base::Remove(repo + "/" + n);
  }

  // A merge stopped on conflicts.
  Git(repo, {"checkout", "-q", "-b", "side"});
  Write(repo + "/a.txt", "side\n");
  Commit(repo);
  Git(repo, {"checkout", "-q", "main"});
  // Both branches now change a.txt from the same start, so the merge stops on a conflict. Its
  // failure is expected and the result is dropped.
  Write(repo + "/a.txt", "main\n");
  Commit(repo);
  (void)RunCapture({}, kQueryLimit, repo, {"merge", "-q", "side"});
  auto mid = Snapshot({}, repo, *sc, base_commit, true);
  ASSERT_FALSE(mid.has_value());
  EXPECT_TRUE(base::Is(mid.error(), kErrMidOperation));
  EXPECT_EQ(mid.error().Text(), "in the middle of an operation: a merge");
  // Unmerged entries without MERGE_HEAD.
  base::Remove(repo + "/.git/MERGE_HEAD");
  // The index still holds the conflicting entries, which are now the only sign of the stopped
  // merge.
  auto unmerged = Snapshot({}, repo, *sc, base_commit, true);
  ASSERT_FALSE(unmerged.has_value());
  EXPECT_EQ(unmerged.error().Text(), "in the middle of an operation: unmerged files");
  Git(repo, {"reset", "-q", "--hard"});

  // No shared history with the base.
  std::string lonely = NewRepo("lonely");
  Write(lonely + "/z", "z\n");
  Commit(lonely);
  Git(repo, {"fetch", "-q", lonely, "main:refs/heads/lonely"});
  // No shared history is not an error: the call succeeds with both Blank and Unrelated set.
  auto unrelated = Snapshot({}, repo, *sc, Rev(repo, "refs/heads/lonely"), false);
  ASSERT_TRUE(unrelated.has_value());
  EXPECT_TRUE(unrelated->Blank);
  EXPECT_TRUE(unrelated->Unrelated);
}

TEST_F(RadarGitTest, NestedRepositoryStaysOutAndSubmoduleStaysIn) {
  std::string repo = Seeded();
  std::string base_commit = Rev(repo, "HEAD");
  std::string nested = repo + "/nested";
  base::MkdirAll(nested, 0755);
  // The nested repository gets a commit of its own, without which git could not record it as a
  // link. Only top.txt may then appear in the snapshot.
  Git(nested, {"init", "-q", "-b", "main"});
  Write(nested + "/inner.txt", "inner\n");
  Commit(nested);
  Write(repo + "/top.txt", "top\n");
  auto sc = NewScratchFor(repo);
  auto snap = Snapshot({}, repo, *sc, base_commit, true);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  EXPECT_EQ(snap->Paths, std::vector<std::string>{"top.txt"});
}

// A repository that appears inside the checkout between listing the work and
// staging it (an agent cloning there meanwhile) is recorded by git as a link;
// the snapshot takes it out again, since the checkout's own index has no such
// link. A git on the PATH makes it appear at that moment.
TEST_F(RadarGitTest, ARepositoryAppearingWhileStagingIsTakenOutAgain) {
  std::string repo = Seeded();
  std::string base_commit = Rev(repo, "HEAD");
  Write(repo + "/top.txt", "top\n");
  const std::string bin = root() + "/bin";
  base::MkdirAll(bin, 0700);
  // Looked up before PATH changes, otherwise the script would find itself and call itself without
  // end.
  auto found = base::LookPath("git");
  ASSERT_TRUE(found.has_value());
  const std::string real_git = *found;
  const std::string late = repo + "/late";
  // The spaces around $* let "add" match as a whole word wherever it stands. The test for .git
  // makes the repository appear only once. "env -i" drops the GIT_ variables set for the snapshot,
  // so init and commit act on the late repository and not on the scratch. In the end the real git
  // runs with the original arguments.
  Write(bin + "/git",
        "#!/bin/sh\n"
        "case \" $* \" in *\" add \"*)\n"
        "  if [ ! -e '" +
            late +
            "/.git' ]; then\n"
            "    env -i PATH=/usr/bin:/bin HOME=\"$HOME\" " +
            real_git + " init -q '" + late +
            "'\n"
            "    env -i PATH=/usr/bin:/bin HOME=\"$HOME\" " +
            real_git + " -C '" + late +
            "' -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m x\n"
            "  fi;;\n"
            "esac\n"
            "exec " +
            real_git + " \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/git").c_str(), 0755), 0);
  // PATH is put back straight after the snapshot and before the assertions, because a failed
  // ASSERT_ leaves the test at once.
  const std::string old_path = base::Getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  auto sc = NewScratchFor(repo);
  auto snap = Snapshot({}, repo, *sc, base_commit, true);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(snap.has_value()) << snap.error().Text();
  // Guards the test itself: had the script never matched, the path check below would pass without
  // proving anything.
  ASSERT_TRUE(base::Stat(late + "/.git")) << "the repository did not appear";
  EXPECT_EQ(snap->Paths, std::vector<std::string>{"top.txt"});
}

TEST_F(RadarGitTest, MergeTreeTellsConflictsFromCleanMerges) {
  std::string repo = Seeded();
  std::string base_commit = Rev(repo, "HEAD");
  Git(repo, {"worktree", "add", "-q", "-b", "one", root() + "/one"});
  Git(repo, {"worktree", "add", "-q", "-b", "two", root() + "/two"});
  Git(repo, {"worktree", "add", "-q", "-b", "three", root() + "/three"});
  // one and two replace the same lines of a.txt with different text, so they conflict. three
  // changes only b.txt, so it merges cleanly with one.
  Write(root() + "/one/a.txt", "line 1\nline 2\nONE\n");
  Write(root() + "/two/a.txt", "line 1\nline 2\nTWO\n");
  Write(root() + "/three/b.txt", "three\n");
  // All three snapshots go into one scratch, because MergeTree looks up both commits there.
  auto sc = NewScratchFor(repo);
  auto s1 = Snapshot({}, root() + "/one", *sc, base_commit, true);
  auto s2 = Snapshot({}, root() + "/two", *sc, base_commit, true);
  auto s3 = Snapshot({}, root() + "/three", *sc, base_commit, true);
  ASSERT_TRUE(s1 && s2 && s3);
  auto conflict = MergeTree({}, repo, *sc, s1->Commit, s2->Commit);
  ASSERT_TRUE(conflict.has_value()) << conflict.error().Text();
  EXPECT_TRUE(conflict->conflict);
  EXPECT_TRUE(startsWithTreeID(conflict->output));
  // The length of 7 is given because the text contains NUL bytes: one, the five letters of a.txt,
  // and another. Without it the string would end at the first NUL and be empty, which is found
  // anywhere.
  EXPECT_NE(conflict->output.find(std::string("\0a.txt\0", 7)), std::string::npos);
  auto clean = MergeTree({}, repo, *sc, s1->Commit, s3->Commit);
  ASSERT_TRUE(clean.has_value()) << clean.error().Text();
  EXPECT_FALSE(clean->conflict);
  sc->Close();
  // With the scratch closed, its commits are gone, so the merge must be refused with an error of
  // its own kind.
  auto closed = MergeTree({}, repo, *sc, s1->Commit, s3->Commit);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), kErrNoScratch));
}

TEST(RadarGitText, TreeIDsVersionsAndChangedPaths) {
  // A tree ID is 40 or 64 lower-case hex digits closed by a NUL. The cases that fail have capital
  // letters, 41 digits or no NUL.
  EXPECT_TRUE(startsWithTreeID(std::string(40, 'a') + std::string("\0x", 2)));
  EXPECT_TRUE(startsWithTreeID(std::string(64, '0') + std::string("\0", 1)));
  EXPECT_FALSE(startsWithTreeID(std::string(40, 'A') + std::string("\0", 1)));
  EXPECT_FALSE(startsWithTreeID(std::string(41, 'a') + std::string("\0", 1)));
  EXPECT_FALSE(startsWithTreeID(std::string(40, 'a')));

  // Only the major and minor numbers decide: 2.37.1 is too old, 3.0 passes on its major number,
  // and 2.38rc1 passes although letters follow the 38 directly. Where the minor number is missing,
  // the answer is quoted in the reason.
  struct Case {
    std::string answer;
    bool usable;
    std::string reason;
  } cases[] = {
      {"git version 2.37.1\n", false, "it needs git 2.38 or newer, and this is git 2.37"},
      {"git version 2.38.0", true, ""},
      {"git version 3.0", true, ""},
      {"git version 2.45.1.windows.1", true, ""},
      {"git version 2.38rc1", true, ""},
      {"git version 2.x", false, "could not read the version of git from \"git version 2.x\""},
      {"hello", false, "could not read the version of git from \"hello\""},
  };
  for (const Case& c : cases) {
    auto [usable, reason] = checkMergeTree(c.answer, {});
    EXPECT_EQ(usable, c.usable) << c.answer;
    EXPECT_EQ(reason, c.reason) << c.answer;
  }
  // An error from the version command goes into the reason in place of the quoted answer.
  EXPECT_EQ(checkMergeTree("", base::Error::New("boom")).second,
            "could not read the version of git: boom");

  // These are raw diff records with NUL separators: an ordinary change carries one path, a rename
  // (R and a score) the old and the new one.
  std::string raw = std::string(":100644 100644 1 2 M\0x.txt\0", 27) +
                    std::string(":100644 100644 1 2 R090\0a/b/x\0c/x\0", 35) +
                    std::string(":100644 100644 1 2 R100\0d/y\0d/z\0", 33);
  auto c = parseChanged(raw);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->paths, (std::vector<std::string>{"x.txt", "a/b/x", "c/x", "d/y", "d/z"}));
  // Moving a/b/x to c/x leaves a/b and its parent a, so both are listed, the deeper first. d/y to
  // d/z stays within its folder and adds none.
  EXPECT_EQ(c->dirs, (std::vector<std::string>{"a/b", "a"}));
  std::string many;
  // 1001 changed files are too many, and the answer is an error rather than a shortened list.
  for (int i = 0; i < 1001; ++i) {
    many += std::string(":100644 100644 1 2 M\0", 21) + "f" + std::to_string(i);
    many.push_back('\0');
  }
  auto too = parseChanged(many);
  ASSERT_FALSE(too.has_value());
  EXPECT_EQ(too.error().Text(), "too many changed files to compare");
}

TEST(RadarGitText, ScratchEnvironmentKeepsTheUsersConfigEntries) {
  ::setenv("GIT_CONFIG_COUNT", "2", 1);
  // The count of 2 means entries 0 and 1 are the user's. The three added ones take 2, 3 and 4,
  // which makes the new count 5; starting at 0 would overwrite the user's.
  std::vector<std::string> env = scratchEnv("/s/obj");
  ::unsetenv("GIT_CONFIG_COUNT");
  EXPECT_EQ(env[0], "GIT_OBJECT_DIRECTORY=/s/obj");
  auto has = [&](const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=5"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_2=commit.gpgsign"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_3=false"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_4=core.longpaths"));
  EXPECT_TRUE(has("GIT_NO_LAZY_FETCH=1"));
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=3") == false);
  ::setenv("GIT_CONFIG_COUNT", "-4", 1);
  // A negative count is treated as 0, so just the three added entries are counted. The index also
  // fixes the place of this entry in the list.
  EXPECT_TRUE(scratchEnv("/o")[13] == "GIT_CONFIG_COUNT=3");
  ::unsetenv("GIT_CONFIG_COUNT");
}

TEST_F(RadarGitTest, SweepRemovesOnlyOldScratchFolders) {
  std::string old_dir = tmp_ + "/quillmoor-radar-old";
  std::string fresh = tmp_ + "/quillmoor-radar-fresh";
  std::string file = tmp_ + "/quillmoor-radar-file";
  // The inner folder is created before the time is set back, since adding an entry to old_dir
  // would renew its modification time.
  base::MkdirAll(old_dir + "/obj", 0700);
  base::MkdirAll(fresh, 0700);
  base::WriteFile(file, "x");
  struct utimbuf two_hours_ago;
  // 7200 seconds is two hours, twice the age the sweep is given.
  two_hours_ago.actime = two_hours_ago.modtime = ::time(nullptr) - 7200;
  ::utime(old_dir.c_str(), &two_hours_ago);
  ::utime(file.c_str(), &two_hours_ago);
  SweepScratch(std::chrono::hours(1));
  EXPECT_FALSE(base::IsDir(old_dir));
  EXPECT_TRUE(base::IsDir(fresh));
  // This one is as old as the folder that was removed and has the same prefix, but it is a plain
  // file, so it stays.
  EXPECT_TRUE(base::Stat(file).has_value());
}

// The version probe, driven by a fake version command and clock.
class VersionProbeTest : public RadarGitTest {
 protected:
  // The installed probe uses this object's mutex and answer, so a probe still running must finish
  // and the hook must be cleared before those members are destroyed.
  ~VersionProbeTest() override {
    WaitProbed();
    SetVersionProbeForTest(nullptr, {});
  }
  void Answer(std::string a) {
    // The probe may read the answer on another thread, hence the lock on both sides.
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  void Install() {
    // The answer is read when the probe runs, not when it is installed, so a later Answer takes
    // effect without another Install.
    SetVersionProbeForTest(&clock_, [this]() -> base::Result<std::string> {
      std::lock_guard lk(mu_);
      return answer_;
    });
  }
  // Waits for a view whose generation is above after; 0 accepts the first finished probe. The stop
  // source is never triggered, so nothing else ends the wait early.
  VersionView WaitProbed(int64_t after = 0) {
    std::stop_source never;
    auto w = WatchMergeTreeSupport(after, never.get_token());
    return w.view;
  }
  std::mutex mu_;
  std::string answer_;
  base::FakeClock clock_;
};

TEST_F(VersionProbeTest, OldGitSettlesUnreadableRetriesAfterAMinute) {
  Answer("git version 2.37.1");
  Install();
  // The first call does not wait for the version command, so its view is still unprobed.
  VersionView first = MergeTreeSupport();
  EXPECT_FALSE(first.probed);
  VersionView v = WaitProbed();
  EXPECT_FALSE(v.usable);
  EXPECT_EQ(v.reason, "it needs git 2.38 or newer, and this is git 2.37");
  // A version that was read is final even when it is too old, so it is settled; an unreadable one
  // is not and is tried again.
  EXPECT_TRUE(v.settled);
  EXPECT_EQ(v.generation, 1);

  Answer("git version 2.x");
  // Installing again starts over, which is why the generation checked further down is 1 and not 2.
  Install();
  v = WaitProbed();
  EXPECT_FALSE(v.settled);
  EXPECT_EQ(v.reason, "could not read the version of git from \"git version 2.x\"");
  Answer("git version 2.39.2");
  // Time moves only through the fake clock: at 59 seconds the retry is not due, and one more
  // second makes the full minute.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(MergeTreeSupport().generation, 1);  // not due yet
  clock_.Advance(std::chrono::seconds(1));
  (void)MergeTreeSupport();
  // Waiting past generation 1 matters here, because a plain wait would be satisfied by the old
  // unreadable answer.
  v = WaitProbed(1);
  EXPECT_TRUE(v.usable);
  EXPECT_TRUE(v.settled);
  EXPECT_EQ(v.generation, 2);
}

TEST_F(VersionProbeTest, PartialCloneFetchesOnlyBeforeGit244) {
  std::string repo = Seeded();
  Answer("git version 2.43.0");
  Install();
  // The answer about fetching depends on the probed version, so the probe must be done first.
  WaitProbed();
  auto plain = LazyFetchPossible({}, repo);
  EXPECT_FALSE(plain.possible);
  EXPECT_FALSE(plain.err);
  // Marks origin as a promisor remote, which is what makes a partial clone. On 2.43 this alone
  // turns the answer to true; on 2.44 the same setting gives false.
  Git(repo, {"config", "remote.origin.promisor", "true"});
  EXPECT_TRUE(LazyFetchPossible({}, repo).possible);
  Answer("git version 2.44.0");
  Install();
  WaitProbed();
  EXPECT_FALSE(LazyFetchPossible({}, repo).possible);
}

}  // namespace
}  // namespace quillmoor::gitx
