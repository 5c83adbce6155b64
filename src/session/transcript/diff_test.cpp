/*
 * Checks the diff makers on exact text, on hunk positions and against the real patch program.
 * Numbered line texts are built in memory, one line is altered, and the "@@" line or the whole
 * diff is compared with what is expected. The last test writes old texts and diffs into a
 * temporary directory and runs patch there, so it needs a shell and patch on the machine.
 */
#include "session/transcript/diff.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::session::transcript {
namespace {

// Lines "l1\n" .. "l<n>\n".
std::string numbered(int n, int changed = 0, const std::string& to = "") {
  std::string s;
  // Counting starts at 1, so the default changed = 0 matches no line and gives the plain text.
  for (int i = 1; i <= n; ++i) s += (i == changed ? to : "l" + std::to_string(i)) + "\n";
  return s;
}

// The "@@ ... @@" line of a diff.
std::string hunkHeader(const std::string& diff) {
  size_t at = diff.find("@@");
  if (at == std::string::npos) return "";
  return diff.substr(at, diff.find('\n', at) - at);
}

TEST(EditDiff, Table) {
  struct Case {
    std::string name, old_text, new_text, header;
  } cases[] = {
      {"equal texts", "a\nb\n", "a\nb\n", ""},
      {"two empty texts", "", "", ""},
      {"line 51 of 100", numbered(100), numbered(100, 51, "changed"), "@@ -48,7 +48,7 @@"},
      {"line 2 has one line before it", numbered(10), numbered(10, 2, "x"), "@@ -1,5 +1,5 @@"},
      {"two changes 20 apart make one hunk", numbered(40),
       numbered(40, 30, "y").replace(numbered(40, 30, "y").find("l10\n"), 4, "x\n"),
       "@@ -7,27 +7,27 @@"},
      {"replaced by nothing", "a\nb\n", "", "@@ -1,2 +0,0 @@"},
      {"only line endings differ", "a\r\nb\r\n", "a\nb\n", ""},
      {"one line to one line", "a", "b", "@@ -1 +1 @@"},
  };
  for (const auto& c : cases) {
    std::string d = EditDiff("f.txt", c.old_text, c.new_text);
    EXPECT_EQ(hunkHeader(d), c.header) << c.name;
    // hunkHeader also gives "" for text that has file headers but no hunk, so the whole diff must
    // be empty too.
    if (c.header.empty()) {
      EXPECT_EQ(d, "") << c.name;
    }
  }
}

TEST(EditDiff, ExactText) {
  EXPECT_EQ(EditDiff("/abs/f.go", "a\nb\nc\n", "a\nB\nc\n"),
            "--- a//abs/f.go\n+++ b//abs/f.go\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n");
  // Where either order would do, the deletion comes first.
  EXPECT_EQ(EditDiff("f", "x\n", "y\n"), "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-x\n+y\n");
}

TEST(EditDiff, CoarseBeyond1500Lines) {
  std::string d = EditDiff("f", numbered(1501), numbered(1501, 700, "x"));
  EXPECT_EQ(hunkHeader(d), "@@ -1,1501 +1,1501 @@");
  size_t minus = 0, plus = 0;
  // Looks at the first character after each newline; the "+++" header is kept out of the count.
  for (size_t at = d.find('\n'); at != std::string::npos && at + 1 < d.size();
       at = d.find('\n', at + 1)) {
    if (d[at + 1] == '-' && d.compare(at + 1, 3, "---") != 0) ++minus;
    if (d[at + 1] == '+' && d.compare(at + 1, 3, "+++") != 0) ++plus;
  }
  EXPECT_EQ(minus, 1501u);
  EXPECT_EQ(plus, 1501u);
  EXPECT_EQ(hunkHeader(EditDiff("f", numbered(1500), numbered(1500, 700, "x"))),
            "@@ -697,7 +697,7 @@");
}

TEST(WriteDiff, Table) {
  EXPECT_EQ(WriteDiff("n.txt", "a\nb\nc\n"),
            "--- a/n.txt\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n");
  EXPECT_EQ(hunkHeader(WriteDiff("n.txt", "one")), "@@ -0,0 +1 @@");
  EXPECT_EQ(WriteDiff("n.txt", ""), "");
}

TEST(MultiEditDiff, DiffsApartByAnEmptyLine) {
  // The equal middle pair gives an empty diff but keeps its separators, hence two empty lines in
  // the result.
  std::string d = MultiEditDiff("f", {{"a\n", "b\n"}, {"same\n", "same\n"}, {"c\n", "d\n"}});
  EXPECT_EQ(d,
            "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n"
            "\n"
            "\n"
            "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-c\n+d\n");
}

// The diffs are real unified diffs: patch applies them to the old text and
// gets the new one.
TEST(EditDiff, PatchAppliesIt) {
  testsupport::TempState state;
  struct Case {
    std::string old_text, new_text;
  } cases[] = {
      {numbered(100), numbered(100, 51, "changed")},
      {numbered(40), numbered(40, 30, "y").replace(numbered(40, 30, "y").find("l10\n"), 4, "")},
      {numbered(5), numbered(5) + "appended\nlines\n"},
      {"keep\n", "new first\nkeep\n"},
      {numbered(60),
       numbered(60, 1, "top").replace(numbered(60, 1, "top").find("l58\n"), 4, "x\ny\nz\n")},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string dir = state.root() + "/p" + std::to_string(k++);
    ASSERT_TRUE(base::MkdirAll(dir + "/src", 0700));
    ASSERT_TRUE(base::WriteFile(dir + "/src/file.txt", c.old_text));
    ASSERT_TRUE(
        base::WriteFile(dir + "/change.diff", EditDiff("src/file.txt", c.old_text, c.new_text)));
    // -p1 strips the "a/" and "b/" prefixes, leaving src/file.txt relative to dir.
    std::string cmd = "cd '" + dir + "' && patch -s -p1 < change.diff";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << EditDiff("src/file.txt", c.old_text, c.new_text);
    auto got = base::ReadFile(dir + "/src/file.txt");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.new_text);
  }
  // A whole new file.
  const std::string dir = state.root() + "/new";
  // made.txt is not created first: patch has to make it from the "-0,0" hunk.
  ASSERT_TRUE(base::MkdirAll(dir, 0700));
  ASSERT_TRUE(base::WriteFile(dir + "/w.diff", WriteDiff("made.txt", "one\ntwo\n")));
  ASSERT_EQ(std::system(("cd '" + dir + "' && patch -s -p1 < w.diff").c_str()), 0);
  EXPECT_EQ(base::ReadFile(dir + "/made.txt").value_or(""), "one\ntwo\n");
}

}  // namespace
}  // namespace quillmoor::session::transcript
