/*
 * Checks the exact wording of the view helpers by comparing literal inputs with literal results,
 * without files or JSON. The cases sit on the edges: the byte limit for a single line, the cut in
 * code points, empty input and unclosed tags. The internal header is needed beside the public one
 * because stripSystemReminders and baseName are declared there.
 */
#include "session/transcript/stream.h"

#include <gtest/gtest.h>

#include "session/transcript/internal.h"

namespace quillmoor::session::transcript {
namespace {

// Repeats a whole string, since the fill constructor of std::string takes one char and "é" is two
// bytes in UTF-8.
std::string repeatRunes(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SummarizeToolOutput, Table) {
  // One byte past the longest single line that stands for itself; the 4096-byte row below is the
  // last that does.
  const std::string long_line(4097, 'x');
  struct Case {
    std::string output, summary;
    bool more;
  } cases[] = {
      {"", "", false},
      {"\n\n", "", false},
      {"done\n", "done", false},
      {std::string(4096, 'y'), std::string(4096, 'y'), false},
      {long_line, std::string(80, 'x') + "…", true},
      {"first\nsecond\nthird\n", "first (3 lines)", true},
      {std::string(90, 'z') + "\nb", std::string(80, 'z') + "… (2 lines)", true},
      // Characters, not bytes: 81 two-byte letters are cut after 80.
      {repeatRunes("é", 81) + "\nx", repeatRunes("é", 80) + "… (2 lines)", true},
  };
  for (const auto& c : cases) {
    auto [summary, more] = SummarizeToolOutput(c.output);
    EXPECT_EQ(summary, c.summary) << c.output.substr(0, 20);
    EXPECT_EQ(more, c.more) << c.output.substr(0, 20);
  }
}

// Counted are "+new" and "+more" against "-old"; the hunk header and the context line start with
// neither sign.
TEST(DiffSummary, CountsChangedLinesNotHeaders) {
  const std::string diff =
      "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n keep\n-old\n---gone dashes\n+new\n+++plus plus\n+more";
  // The removed line that begins "--" and the added one that begins "++" are
  // taken for headers.
  EXPECT_EQ(DiffSummary(diff), "+2 -1 lines changed");
  EXPECT_EQ(DiffSummary(""), "+0 -0 lines changed");
}

TEST(OneLine, TrimsTakesTheFirstLineAndCuts) {
  EXPECT_EQ(OneLine("  \n error: no such file\nmore", 120), "error: no such file");
  EXPECT_EQ(OneLine("abcdef", 3), "abc…");
  // A text of exactly n characters gets no ellipsis.
  EXPECT_EQ(OneLine("abc", 3), "abc");
}

TEST(StripSystemReminders, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<system-reminder>only</system-reminder>", ""},
      {"<system-reminder>a</system-reminder> fix it <system-reminder>b</system-reminder>",
       "fix it"},
      {"one <system-reminder>mid</system-reminder> two",
       "one <system-reminder>mid</system-reminder> two"},
      {"<system-reminder>a</system-reminder>\n<system-reminder>b</system-reminder>\nwords",
       "words"},
      {"<system-reminder>never closed", "<system-reminder>never closed"},
      {"  plain  ", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripSystemReminders(c.in), c.want) << c.in;
}

TEST(BaseName, Table) {
  EXPECT_EQ(baseName("/a/b/c.go"), "c.go");
  EXPECT_EQ(baseName(R"(C:\x\y.txt)"), "y.txt");
  EXPECT_EQ(baseName("/a/dir/"), "dir");
  // Removing the trailing separators leaves nothing here, so no name remains to look for.
  EXPECT_EQ(baseName("///"), "");
  EXPECT_EQ(baseName(""), "");
}

}  // namespace
}  // namespace quillmoor::session::transcript
