/*
 * Checks the parsing and rendering helpers on strings built by hand, then the change list, the
 * path diffs and the repository queries against real repositories made by the fixture. The
 * repository tests write files, stage or commit some of them and compare the answers with counts
 * that can be worked out from the written text. Steps within a test build on each other, since
 * later checks use the commits and files left by earlier ones.
 */
#include "gitx/changes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.h"
#include "gitx/queries.h"
#include "gitx/test_repo.h"

namespace quillmoor::gitx {
namespace {

using testing::RepoTest;

// The pointer leads into list and is null when the path is absent, so list must outlive it.
const FileChange* find(const std::vector<FileChange>& list, const std::string& path) {
  for (const auto& f : list) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

TEST(ChangesParseTest, LabelsAndShownPaths) {
  struct Case {
    std::string code, label;
    bool staged, unstaged, untracked;
  };
  for (const Case& c : std::vector<Case>{{"??", "new", false, false, true},
                                         {" M", "modified", false, true, false},
                                         {"M ", "modified", true, false, false},
                                         {"DD", "conflict", true, true, false},
                                         {"AU", "conflict", true, true, false},
                                         {"UU", "conflict", true, true, false},
                                         {"R ", "renamed", true, false, false},
                                         {"A ", "added", true, false, false},
                                         {" D", "deleted", false, true, false}}) {
    std::string out = c.code + " f" + std::string(1, '\0');
    // The origin field must be taken up by the rename and not become an entry, which the size
    // check below confirms.
    if (c.code[0] == 'R') out += std::string("old") + '\0';
    auto list = ParseStatus(out);
    ASSERT_EQ(list.size(), 1u) << c.code;
    EXPECT_EQ(list[0].Label, c.label) << c.code;
    EXPECT_EQ(list[0].Staged, c.staged) << c.code;
    EXPECT_EQ(list[0].Unstaged, c.unstaged) << c.code;
    EXPECT_EQ(list[0].Untracked, c.untracked) << c.code;
  }
  // Made by count, because a NUL inside a string literal would end the text there.
  std::string z(1, '\0');
  // Three records, two entries: AD vanishes, RD appears under its old name as deleted, and R keeps
  // its new name.
  auto list = ParseStatus("AD gone" + z + "RD new" + z + "old" + z + "R  to" + z + "from" + z);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Path, "old");
  EXPECT_EQ(list[0].Label, "deleted");
  EXPECT_EQ(list[1].Path, "to");
  EXPECT_EQ(list[1].Label, "renamed");
}

TEST(ChangesTextTest, TruncationAndAdditions) {
  std::string diff(1'000'000, 'x');
  // Line feeds at 99, 199 and so on make lines of 100 bytes. The cap of 409,600 is a multiple of
  // that, so the cut falls exactly on it and leaves 590,400 of 1,000,000 bytes.
  for (size_t i = 99; i < diff.size(); i += 100) diff[i] = '\n';
  std::string head = diff.substr(0, kDiffCap + 1);
  std::string cut = TruncateDiff(head, 1'000'000);
  EXPECT_EQ(cut.substr(0, 409'600), diff.substr(0, 409'600));
  EXPECT_EQ(cut.substr(409'600), "… truncated, 590400 more bytes\n");
  // A text of exactly the cap must come back unchanged, with no note.
  std::string exact(kDiffCap, 'y');
  EXPECT_EQ(TruncateDiff(exact, kDiffCap), exact);

  EXPECT_EQ(RenderAsAddition("l", "target", 0),
            "--- /dev/null\n+++ b/l\n@@ -0,0 +1,1 @@\n+target\n\\ No newline at end of file\n");
  std::string thousand;
  // 5,000 bytes stay far below the cap, so each line must be shown.
  for (int i = 0; i < 1000; ++i) thousand += "line\n";
  std::string whole = RenderAsAddition("f", thousand, 0);
  EXPECT_NE(whole.find("@@ -0,0 +1,1000 @@\n"), std::string::npos);
  EXPECT_EQ(whole.find("truncated"), std::string::npos);

  EXPECT_TRUE(InsideTree("a/../b"));
  // Covers the empty path, absolute ones, a leading backslash, and paths that climb out at once or
  // only after cleaning.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "\\x", ".."}) {
    EXPECT_FALSE(InsideTree(bad)) << bad;
  }
}

class ChangesTest : public RepoTest {};

TEST_F(ChangesTest, ListsChangesWithLineCounts) {
  std::string repo = NewRepo();
  Write(repo + "/keep.txt", "1\n2\n3\n");
  Write(repo + "/move.txt", "a\nb\nc\nd\n");
  Commit(repo);
  // The third line is replaced and a fourth added, which git counts as two added and one removed.
  Write(repo + "/keep.txt", "1\n2\nthree\n4\n");
  Git(repo, {"mv", "move.txt", "moved.txt"});
  Write(repo + "/three.txt", "a\nb\nc");  // no final line feed
  Write(repo + "/empty.txt", "");
  // The length is given because the text holds a NUL, which is what makes the file binary.
  Write(repo + "/bin.dat", std::string("ab\0cd\n", 6));
  auto list = Changes({}, repo, 1000);
  ASSERT_TRUE(list) << list.error().Text();
  auto* keep = find(*list, "keep.txt");
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(keep->Label, "modified");
  EXPECT_EQ(keep->Added, 2);
  EXPECT_EQ(keep->Removed, 1);
  auto* moved = find(*list, "moved.txt");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Label, "renamed");
  EXPECT_TRUE(moved->Staged);
  EXPECT_FALSE(moved->Unstaged);
  // Only two line feeds, yet the unfinished last line counts.
  EXPECT_EQ(find(*list, "three.txt")->Added, 3);
  EXPECT_EQ(find(*list, "empty.txt")->Added, 0);
  EXPECT_EQ(find(*list, "bin.dat")->Added, 0);
  EXPECT_EQ(find(*list, "bin.dat")->Label, "new");
}

// With a limit of 2, the four status fields are too many for tracked counts, and just two of the
// three new files are read. All four entries must still be listed.
TEST_F(ChangesTest, ALongListGoesWithoutTrackedCountsAndCountsAtMostLimitNewFiles) {
  std::string repo = NewRepo();
  Write(repo + "/keep.txt", "1\n");
  Commit(repo);
  Write(repo + "/keep.txt", "1\n2\n");
  for (const char* u : {"u1", "u2", "u3"}) Write(repo + "/" + u, "x\n");
  auto small = Changes({}, repo, 2);
  ASSERT_TRUE(small) << small.error().Text();
  ASSERT_EQ(small->size(), 4u);
  EXPECT_EQ(find(*small, "keep.txt")->Added, 0);
  int counted = 0;
  // Sums over the new files, so the test does not depend on which two were counted.
  for (const auto& f : *small) counted += f.Untracked ? static_cast<int>(f.Added) : 0;
  EXPECT_EQ(counted, 2);
  auto full = Changes({}, repo, 1000);
  ASSERT_TRUE(full);
  EXPECT_EQ(find(*full, "keep.txt")->Added, 1);
  EXPECT_EQ(find(*full, "u3")->Added, 1);
}

// Nothing is committed, so a diff against HEAD fails and both functions must take their fallback
// through the index.
TEST_F(ChangesTest, UnbornBranchCountsAndDiffsFromTheIndex) {
  std::string repo = NewRepo();
  Write(repo + "/a.txt", "1\n2\n");
  Git(repo, {"add", "a.txt"});
  Write(repo + "/a.txt", "1\n2\n3\n");
  auto list = Changes({}, repo, 1000);
  ASSERT_TRUE(list) << list.error().Text();
  auto* a = find(*list, "a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Added, 3);  // two staged, one unstaged
  auto d = Diff({}, repo, "a.txt");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_NE(d->find("+1\n+2\n"), std::string::npos) << *d;
}

TEST_F(ChangesTest, DiffsOfTrackedUntrackedRenamedAndLinkedPaths) {
  std::string repo = NewRepo();
  Write(repo + "/t.txt", "old\n");
  Write(repo + "/src.txt", "one\ntwo\nthree\nfour\nfive\n");
  Commit(repo);
  Write(repo + "/t.txt", "new\n");
  auto d = Diff({}, repo, "t.txt");
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("-old\n+new\n"), std::string::npos) << *d;

  // A pattern-looking name is taken literally.
  Write(repo + "/*.txt", "star\n");
  // Read as a pattern, the name would also match the modified t.txt and bring its diff along.
  d = Diff({}, repo, "*.txt");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "--- /dev/null\n+++ b/*.txt\n@@ -0,0 +1,1 @@\n+star\n");

  // The target does not exist, so the diff can only come from the link itself.
  ASSERT_EQ(::symlink("some/target", (repo + "/link").c_str()), 0);
  d = Diff({}, repo, "link");
  ASSERT_TRUE(d);
  EXPECT_EQ(
      *d,
      "--- /dev/null\n+++ b/link\n@@ -0,0 +1,1 @@\n+some/target\n\\ No newline at end of file\n");

  Write(repo + "/bin", std::string("\0\1\2", 3));
  d = Diff({}, repo, "bin");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "--- /dev/null\n+++ b/bin\nBinary file (3 bytes)\n");

  // A big untracked text file is read only up to the cap and cut at a line end.
  std::string big;
  while (big.size() < 500'000) big += "0123456789012345678\n";
  Write(repo + "/big.txt", big);
  d = Diff({}, repo, "big.txt");
  ASSERT_TRUE(d);
  // The cap is 409,600 bytes; the margin leaves room for the last line and the note.
  EXPECT_LT(d->size(), 420'000u);
  EXPECT_NE(d->find("… truncated, "), std::string::npos);

  Git(repo, {"mv", "src.txt", "dst.txt"});
  // One line of five changes, so 19 of 24 bytes stay the same, well above the half that git asks
  // for by default to see a rename.
  Write(repo + "/dst.txt", "one\ntwo\nthree\nfour\nFIVE\n");
  Git(repo, {"add", "dst.txt"});
  d = Diff({}, repo, "dst.txt");
  ASSERT_TRUE(d);
  EXPECT_NE(d->find("rename from src.txt"), std::string::npos) << *d;

  for (const char* bad : {"/etc/passwd", "../x"}) {
    auto r = Diff({}, repo, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), std::string("not a path inside the working tree: ") + bad);
    EXPECT_TRUE(IsGitError(r.error()));
  }
  // A name that looks like an option stays a path.
  Write(repo + "/--output=x", "o\n");
  // Taken as an option, it would make git write its output to a file named x, which the last check
  // rules out.
  d = Diff({}, repo, "--output=x");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(base::Lstat(repo + "/x").has_value());
}

class QueriesTest : public RepoTest {};

TEST_F(QueriesTest, TipHeadAndGuardedDeletion) {
  std::string repo = NewRepo();
  Write(repo + "/f", "1\n");
  Commit(repo);
  Git(repo, {"branch", "b"});
  auto head = Head(repo);
  ASSERT_TRUE(head);
  EXPECT_EQ(Tip(repo, "b"), *head);
  // A name like an option, an empty one and a blank one must each be refused with a message that
  // quotes it.
  for (const char* bad : {"-b", "", "  "}) {
    auto t = Tip(repo, bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), base::Quote(bad) + " is not a branch");
  }
  EXPECT_FALSE(Tip(repo, "nope"));

  Git(repo, {"checkout", "-q", "b"});
  Write(repo + "/f", "2\n");
  Commit(repo);
  Git(repo, {"checkout", "-q", "main"});
  // The deletion names the commit the branch is expected to point at; b has a newer one, so it
  // must survive. With its current tip the same call succeeds.
  EXPECT_FALSE(DeleteBranchAt(repo, "b", *head));  // it moved on
  EXPECT_TRUE(Tip(repo, "b"));
  auto tip = Tip(repo, "b");
  EXPECT_TRUE(DeleteBranchAt(repo, "b", *tip));
  EXPECT_FALSE(Tip(repo, "b"));
}

TEST_F(QueriesTest, CleanExtrasAndMarkedFiles) {
  std::string repo = NewRepo();
  Write(repo + "/.gitignore", "*.log\n");
  Write(repo + "/src/a.c", "a\n");
  for (int i = 0; i < 8; ++i) Write(repo + "/m" + std::to_string(i), "m\n");
  Commit(repo);
  EXPECT_EQ(IsClean(repo), true);
  Write(repo + "/x.log", "ignored\n");
  // An ignored file alone is enough for a checkout not to count as clean.
  EXPECT_EQ(IsClean(repo), false);

  for (int i = 0; i < 1000; ++i) Write(repo + "/build/f" + std::to_string(i), "");
  Write(repo + "/src/new-file", "n\n");
  auto ex = Extras(repo, 10);
  EXPECT_FALSE(ex.err) << ex.err.Text();
  // The thousand files in build/ collapse into one entry, while the new file in the tracked src
  // directory is named itself and the ignored log is included.
  EXPECT_EQ(ex.paths, (std::vector<std::string>{"build/", "src/new-file", "x.log"}));
  EXPECT_EQ(ex.count, 3);

  // Marks m0 to m5 one way and m7 the other, seven in all, so a limit of 5 cuts the list and 100
  // does not.
  for (int i = 0; i < 6; ++i)
    Git(repo, {"update-index", "--assume-unchanged", "m" + std::to_string(i)});
  Git(repo, {"update-index", "--skip-worktree", "m7"});
  auto marked = AssumeUnchanged(repo, 5);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->size(), 5u);
  auto all = AssumeUnchanged(repo, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);
  // In a sparse checkout git sets the skip-worktree mark itself, so m7 no longer counts and six
  // remain.
  Git(repo, {"config", "core.sparseCheckout", "true"});
  all = AssumeUnchanged(repo, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 6u);
}

TEST_F(QueriesTest, TreesBlobsAndSince) {
  std::string repo = NewRepo();
  Write(repo + "/dir/blob", std::string(4096, 'z'));
  Commit(repo);
  auto entries = TreeEntries(repo, "HEAD:dir");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "blob");
  EXPECT_EQ((*entries)[0].Type, "blob");
  EXPECT_EQ(TreeEntries(repo, "-r").error().Text(), "nothing to list");
  // The limit is inclusive: 4096 bytes pass at 4096 and are refused at 4095.
  auto blob = BlobLimited(repo, (*entries)[0].Sha, 4096);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), 4096u);
  EXPECT_EQ(BlobLimited(repo, (*entries)[0].Sha, 4095).error().Text(), "it is too large");
  // Revision expressions are refused, even where git could resolve them; only object names are
  // taken.
  EXPECT_EQ(BlobLimited(repo, "HEAD~1", 10).error().Text(), "not an object name");
  EXPECT_EQ(BlobLimited(repo, "HEAD:dir-x", 10).error().Text(), "not an object name");

  // On main itself there is nothing beyond main, which must be an empty answer and not an error.
  auto none = Since(repo, "main");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.files.empty());
  EXPECT_EQ(none.commits, 0);
  Git(repo, {"checkout", "-q", "-b", "topic"});
  Write(repo + "/b", "1\n2\n");
  Write(repo + "/a", "1\n");
  Commit(repo);
  auto since = Since(repo, "main");
  EXPECT_FALSE(since.err);
  ASSERT_EQ(since.files.size(), 2u);
  // The file b was written first, but the result is ordered by path.
  EXPECT_EQ(since.files[0].Path, "a");
  EXPECT_EQ(since.files[1].Added, 2);
  EXPECT_EQ(since.commits, 1);

  EXPECT_EQ(UpstreamOf(repo), "");
  Git(repo, {"branch", "-q", "--set-upstream-to=main"});
  EXPECT_EQ(UpstreamOf(repo), "main");
  // A directory that does not exist gives the same empty answer as a branch without an upstream.
  EXPECT_EQ(UpstreamOf(root() + "/nowhere"), "");
}

}  // namespace
}  // namespace quillmoor::gitx
