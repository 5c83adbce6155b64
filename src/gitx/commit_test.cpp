/*
 * Drives the guarded commits against git repositories on disk and checks the refusal texts, the
 * log and what stays staged. The fixture builds a repository with three committed files and takes
 * stamps the way the window's list carries them. Other writers are played by the recheck callback,
 * which runs between staging and commit, by a pre-commit hook and by a thread that removes a lock
 * file. The smaller pieces, such as marker rules and stamps, are also called directly with made-up
 * records and files.
 */
#include "gitx/commit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "gitx/test_repo.h"

namespace quillmoor::gitx {
namespace {

using testing::RepoTest;

// The log checks below rely on Commit leaving the subject c when it is given no message, so the
// first commit reads as c.
class CommitTest : public RepoTest {
 protected:
  // A repository with a.txt, b.txt and c.txt committed.
  std::string Repo() {
    std::string repo = NewRepo();
    for (const char* f : {"a.txt", "b.txt", "c.txt"}) Write(repo + "/" + f, "one\n");
    Commit(repo);
    return repo;
  }
  std::string Log(const std::string& repo) { return Git(repo, {"log", "--format=%s"}); }
  std::string Staged(const std::string& repo) {
    return Git(repo, {"diff", "--cached", "--name-only"});
  }
  // The reviewed list as the window would send it back.
  std::map<std::string, std::string> Stamps(const std::string& repo,
                                            const std::vector<std::string>& paths) {
    std::map<std::string, std::string> m;
    for (const auto& p : paths) m[p] = Stamp(repo, p);
    return m;
  }
  // Rewrites a file so that its stamp differs whatever the clock's grain.
  void Touch(const std::string& path, const std::string& data) {
    Write(path, data);
    // The modification time is set to a fixed moment long past, leaving the access time alone.
    // Touching a file twice with data of equal size would give equal stamps.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 123}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
};

TEST_F(CommitTest, BlankMessageIsRefusedBeforeGitRuns) {
  // No repository at all: had git run, its own failure would show.
  auto st = CommitAllGuarded(root() + "/nowhere", " \n\t\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a commit message is required");
  EXPECT_TRUE(IsGitError(st.error()));
  st = CommitReviewedGuarded(root() + "/nowhere", "  ", {}, {}, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "a commit message is required");
}

TEST_F(CommitTest, ReviewedCommitRefusesWhatMovedAndCommitsWhatDidNot) {
  std::string repo = Repo();
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) Write(repo + "/" + f, "two\n");
  std::vector<std::string> listed = {"a.txt", "b.txt", "c.txt"};
  auto stamps = Stamps(repo, listed);

  Touch(repo + "/b.txt", "three\n");
  auto st = CommitReviewedGuarded(repo, "m", listed, stamps, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMoved(st.error()));
  EXPECT_EQ(st.error().Text(),
            "nothing was committed: 1 file changed since the list was read. The list now shows "
            "it; check it and commit again.");
  EXPECT_EQ(Staged(repo), "");

  Touch(repo + "/c.txt", "three\n");
  // b.txt is still stale from the first round, so the change to c.txt makes it two.
  st = CommitReviewedGuarded(repo, "m", listed, stamps, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "nothing was committed: 2 files changed since the list was read. The list now shows "
            "them; check it and commit again.");

  // A listed file changed back to its committed form counts as moved too.
  stamps = Stamps(repo, listed);
  // With its committed content back, a.txt leaves git status, so it is counted as listed but
  // absent; its stamp is not compared.
  Write(repo + "/a.txt", "one\n");
  st = CommitReviewedGuarded(repo, "m", listed, stamps, 0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMoved(st.error()));

  // Freshly read, the list commits: a recheck runs between staging and commit.
  listed = {"b.txt", "c.txt"};
  bool rechecked = false;
  st = CommitReviewedGuarded(repo, "reviewed", listed, Stamps(repo, listed), 0, [&] {
    rechecked = true;
    EXPECT_EQ(Staged(repo), "b.txt\nc.txt\n");
    return base::Status{};
  });
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(rechecked);
  EXPECT_EQ(Log(repo), "reviewed\nc\n");
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");
}

TEST_F(CommitTest, LeftOutFilesCountAgainstHidden) {
  std::string repo = Repo();
  Write(repo + "/a.txt", "two\n");
  Write(repo + "/new.txt", "x\n");
  Write(repo + "/d/deleted-later.txt", "x\n");
  std::vector<std::string> listed = {"a.txt"};
  // Two changed files were left out of the list, and the window says so.
  auto stamps = Stamps(repo, listed);
  // new.txt and d/deleted-later.txt are both unlisted, 2 - 2 = 0, so the commit goes ahead and
  // takes them along with a.txt, as the empty status shows.
  ASSERT_TRUE(CommitReviewedGuarded(repo, "capped", listed, stamps, 2));
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");

  // One more unlisted change than the window knew of: refused with 1.
  Write(repo + "/a.txt", "three\n");
  Write(repo + "/b.txt", "two\n");
  Write(repo + "/c.txt", "two\n");
  stamps = Stamps(repo, listed);
  // b.txt and c.txt are unlisted against a hidden count of 1, so the result is 2 - 1 = 1.
  auto st = CommitReviewedGuarded(repo, "capped", listed, stamps, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsMoved(st.error()));
  EXPECT_NE(st.error().Text().find(" 1 file changed"), std::string::npos);
}

TEST_F(CommitTest, RecheckErrorStopsTheCommitAndLeavesFilesStaged) {
  std::string repo = Repo();
  Write(repo + "/a.txt", "two\n");
  Write(repo + "/gone.txt", "");
  ::unlink((repo + "/b.txt").c_str());
  auto st = CommitAllGuarded(repo, "all", [] {
    return base::Status(base::Unexpected(base::Error::New("settings changed")));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "settings changed");
  // The refusal comes after staging, so the edit, the deletion and the new empty file all stay in
  // the index, ready for the second try below.
  EXPECT_EQ(Staged(repo), "a.txt\nb.txt\ngone.txt\n");
  EXPECT_EQ(Log(repo), "c\n");
  ASSERT_TRUE(CommitAllGuarded(repo, "all"));
  EXPECT_EQ(Log(repo), "all\nc\n");
}

// Another commit takes the changes between the check and this commit: said in
// words, not as git's own status text.
TEST_F(CommitTest, ChangesCommittedMeanwhileAreSaidSo) {
  std::string repo = Repo();
  Write(repo + "/a.txt", "two\n");
  auto st = CommitAllGuarded(repo, "mine", [&] {
    // Runs once the files are staged, so this commit leaves the index equal to HEAD and the outer
    // git commit finds nothing to do.
    Git(repo, {"commit", "-q", "-m", "theirs"});
    return base::Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nothing to commit: the changes were committed or undone meanwhile");
  EXPECT_EQ(Log(repo), "theirs\nc\n");

  // Beside other work the commit leaves alone: a change not staged, whose
  // status runs past the first lines of git's text, and an untracked file.
  for (const char* other : {"b.txt", "new.txt"}) {
    Write(repo + "/a.txt", std::string("again for ") + other + "\n");
    st = CommitAllGuarded(repo, "mine", [&] {
      // In the second round this commit also takes b.txt, left modified by the first, so new.txt
      // is the only other work that remains.
      Git(repo, {"commit", "-q", "-am", "theirs too"});
      Write(repo + "/" + other, "other work\n");
      return base::Status{};
    });
    ASSERT_FALSE(st) << other;
    EXPECT_EQ(st.error().Text(),
              "nothing to commit: the changes were committed or undone meanwhile")
        << other;
  }
  Git(repo, {"checkout", "--", "b.txt"});
  ASSERT_EQ(::unlink((repo + "/new.txt").c_str()), 0);

  // A hook that unstages the changes and refuses the commit is heard in its
  // own words, also those it prints on its standard output.
  Write(repo + "/a.txt", "three\n");
  // The reset leaves nothing staged, as in the cases above, but git sends the hook's echo to
  // standard error. With standard output blank, the commit's own failure is returned instead of
  // the meanwhile text.
  Write(repo + "/.git/hooks/pre-commit",
        "#!/bin/sh\ngit reset -q\necho 'lint failed in a.txt'\nexit 1\n");
  // git skips a hook that is not executable.
  ASSERT_EQ(::chmod((repo + "/.git/hooks/pre-commit").c_str(), 0755), 0);
  st = CommitAllGuarded(repo, "hooked");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("lint failed in a.txt"), std::string::npos) << st.error().Text();
}

TEST_F(CommitTest, NameThatIsNotUTF8MatchesItsReviewedForm) {
  std::string repo = Repo();
  // A lone 0xE9 before a dot is not valid UTF-8, so jsonName puts U+FFFD, the bytes EF BF BD, in
  // its place.
  std::string odd = std::string("caf\xe9") + ".txt";
  Write(repo + "/" + odd, "x\n");
  std::string shown = jsonName(odd);
  EXPECT_EQ(shown, "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(jsonName("ok-é.txt"), "ok-é.txt");
  // The list and the stamp's key use the shown form, but the stamp is taken from the raw name, the
  // one that exists on disk.
  ASSERT_TRUE(CommitReviewedGuarded(repo, "odd", {shown}, {{shown, Stamp(repo, odd)}}, 0));
  EXPECT_EQ(Git(repo, {"status", "--porcelain"}), "");
}

TEST_F(CommitTest, ConflictsBlockUntilResolved) {
  std::string repo = Repo();
  Git(repo, {"checkout", "-q", "-b", "side"});
  Write(repo + "/a.txt", "side\n");
  Write(repo + "/added.txt", "side\n");
  Commit(repo, "side");
  Git(repo, {"checkout", "-q", "main"});
  Write(repo + "/a.txt", "main\n");
  Write(repo + "/added.txt", "main\n");
  Commit(repo, "main");
  // a.txt was changed on both sides and added.txt added on both, so the merge stops with a UU and
  // an AA record.
  auto merged = RunCapture({}, kQueryLimit, repo, {"merge", "-q", "side"});
  ASSERT_FALSE(merged);

  auto st = CommitAllGuarded(repo, "merge");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "still in conflict: a.txt, added.txt: resolve the <<<<<<< markers first, then commit");

  Write(repo + "/a.txt", "both\n");
  Write(repo + "/added.txt", "both\n");
  // The edited files were not staged by hand: unresolved looks at their content, and git add --all
  // then settles them.
  ASSERT_TRUE(CommitAllGuarded(repo, "merge")) << "markers gone";
  EXPECT_EQ(Log(repo).substr(0, 6), "merge\n");
}

TEST_F(CommitTest, ConflictRecordsAndMarkerRules) {
  std::string repo = Repo();
  Write(repo + "/.gitattributes", "wide.txt conflict-marker-size=10\nbin.dat merge=binary\n");
  Write(repo + "/plain.txt", "a\n<<<<<<< ours\nb\n");
  Write(repo + "/wide.txt", "<<<<<<< seven only\n");
  Write(repo + "/bin.dat", "text\n");
  // Only the UU and AA paths are looked up on disk. wide.txt has a run of 7 where its attribute
  // asks for 10 and drops out, as does the DD record; the other four give three names, one-sided
  // first, and 1 more.
  std::vector<StatusRecord> records = {
      {"UU", "plain.txt", ""}, {"DD", "dd.txt", ""}, {"AU", "au.txt", ""},
      {"UU", "wide.txt", ""},  {"AA", "bin.dat", ""}, {"UD", "ud.txt", ""},
  };
  auto st = unresolved(repo, records);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "still in conflict: au.txt (added on one side), ud.txt (deleted on one side), "
            "plain.txt and 1 more. A conflict with no markers to edit cannot be settled from "
            "here. In a terminal, keep the side you want (git checkout --ours or --theirs, or git "
            "rm) and git add it, then commit");
  // The wide file is judged by runs of ten.
  Write(repo + "/wide.txt", "x\n<<<<<<<<<< ours\n");
  st = unresolved(repo, {{"UU", "wide.txt", ""}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "still in conflict: wide.txt: resolve the <<<<<<< markers first, then commit");
  EXPECT_TRUE(unresolved(repo, {{"DD", "x", ""}, {"UU", "c.txt", ""}}));

  // Covers the edges of the rule: the exact length, what may follow the run, a last line without a
  // newline, a carriage return, and a leading blank that rules a line out.
  struct {
    std::string text;
    int size;
    bool marker;
  } cases[] = {
      {"<<<<<<< HEAD\n", 7, true},   {"a\n>>>>>>>\n", 7, true},    {">>>>>>>", 7, true},
      {"<<<<<<<< HEAD\n", 7, false}, {"<<<<<<<x\n", 7, false},     {"=======\n", 7, false},
      {"<<<<<<<\r\n", 7, true},      {" <<<<<<< x\n", 7, false},   {"<<<\n", 3, true},
  };
  for (const auto& c : cases) {
    Write(repo + "/m.txt", c.text);
    EXPECT_EQ(hasConflictMarkers(repo + "/m.txt", c.size), c.marker) << c.text;
  }
  EXPECT_FALSE(hasConflictMarkers(repo + "/absent", 7));
  // The length is passed because a string built from the bare literal would end at the NUL after
  // ab.
  Write(repo + "/z.bin", std::string("ab\0cd", 5));
  EXPECT_TRUE(isBinaryFile(repo + "/z.bin"));
  EXPECT_FALSE(isBinaryFile(repo + "/plain.txt"));
}

TEST_F(CommitTest, IndexLockIsWaitedForAndNeverRemoved) {
  std::string repo = Repo();
  Write(repo + "/a.txt", "two\n");
  std::string lock = repo + "/.git/index.lock";
  Write(lock, "");
  // Held for a moment by another git: the commit goes through after it.
  std::jthread other([lock] {
    // 800 ms is well inside the 3 s wait, so a retry finds the lock gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ::unlink(lock.c_str());
  });
  ASSERT_TRUE(CommitAllGuarded(repo, "waited"));
  // Joined before a second lock is written, so the thread cannot remove that one.
  other.join();
  EXPECT_EQ(Log(repo), "waited\nc\n");

  // Left behind: refused with the lock's path after the wait; still there.
  Write(repo + "/a.txt", "three\n");
  Write(lock, "");
  auto st = CommitAllGuarded(repo, "stuck");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "another git command is using this repository right now; try again in a moment. If "
            "nothing is running, " +
                lock +
                " was left behind by one that stopped part way, and deleting it lets git go on.");
  EXPECT_TRUE(base::Lstat(lock).has_value());
}

TEST_F(CommitTest, Stamps) {
  std::string repo = Repo();
  Write(repo + "/s.txt", "12345");
  ::chmod((repo + "/s.txt").c_str(), 0644);
  // A set time makes the stamp predictable: 5 bytes, then 1,700,000,000 s followed by 42 ns padded
  // to nine digits, then the mode 644 in octal.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 42}};
  ::utimensat(AT_FDCWD, (repo + "/s.txt").c_str(), times, 0);
  EXPECT_EQ(Stamp(repo, "s.txt"), "5:1700000000000000042:644");
  EXPECT_EQ(Stamp(repo, "missing.txt"), "gone");
  EXPECT_EQ(Stamp(repo, ".git"), "");
  EXPECT_EQ(modeWord(S_IFLNK | 0777), (1u << 27) | 0777);
  EXPECT_EQ(modeWord(S_IFREG | S_ISUID | 0755), (1u << 23) | 0755);
  EXPECT_EQ(modeWord(S_IFCHR | 0600), (1u << 26) | (1u << 21) | 0600);
}

}  // namespace
}  // namespace quillmoor::gitx
