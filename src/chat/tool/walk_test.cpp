/*
 * Tests the two listing tools through their text output, and the matcher, the pattern check and
 * the walk directly. The tool tests first build a small tree of files, folders and links, then
 * compare whole replies, so wording, order and line breaks all count. Others go past the limit of
 * a thousand lines or interrupt a walk from inside its visitor. The matcher is also given inputs
 * on which plain backtracking would take far too long.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
#include "chat/tool/tool_fixture_test.h"

namespace quillmoor::chat::tool {
namespace {

class WalkTest : public ToolTest {
 protected:
  ListDir ld{root_};
  Glob gl{root_};
};

TEST_F(WalkTest, ListDir) {
  EXPECT_EQ(run(ld, ""), ". is empty.");
  ASSERT_TRUE(base::MkdirAll(dir_ + "/a", 0755));
  ASSERT_TRUE(base::MkdirAll(dir_ + "/b/deep", 0755));
  // 1536 bytes are one and a half times 1024, which gives the 1.5 kB expected below.
  put("a.txt", std::string(1536, 'x'));
  put("b/deep/f", "f");
  link("b", "to_b");
  link("/etc", "to_etc");
  link("a.txt", "to_file");
  // The size shown for to_file is that of the link, which is the length of the target text it
  // stores: 5 for "a.txt".
  std::string target_len = std::to_string(std::string("a.txt").size());
  EXPECT_EQ(run(ld, "{}"),
            "the working directory: 3 directories, 3 files\n"
            "a/\n"
            "b/\n"
            "to_b/\n"
            "a.txt  1.5 kB\n"
            "to_etc  (a link leading outside the working directory)\n"
            "to_file  " +
                target_len + " B\n");
  EXPECT_EQ(run(ld, R"({"path":"b"})"), "b/: 1 directory, 0 files\ndeep/\n");
  EXPECT_EQ(run(ld, R"({"path":"a"})"), "a is empty.");
  EXPECT_EQ(run(ld, R"({"path":"a.txt"})"), "error: a.txt is a file; use read_file");
  EXPECT_EQ(run(ld, R"({"path":"nope"})"), "error: nope: file does not exist");
  EXPECT_EQ(run(ld, R"({"path":"to_etc"})"),
            "error: to_etc: path is outside the pane's working directory");
  EXPECT_EQ(run(ld, R"({"path":".."})"), "error: ..: path is outside the pane's working directory");
}

TEST_F(WalkTest, ListDirShowsAThousandLines) {
  // Four digits with leading zeros make name order the same as number order, so the last line
  // shown has to be f0999.
  for (int i = 0; i < 1500; ++i) put(fmt::format("many/f{:04}", i), "");
  std::string got = run(ld, R"({"path":"many"})");
  EXPECT_EQ(got.substr(0, got.find('\n')), "many/: 0 directories, 1500 files");
  // One heading, a thousand entries and the line that counts the rest.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1 + 1000 + 1);
  EXPECT_TRUE(got.ends_with("f0999  0 B\n[500 more entries]\n")) << got.substr(got.size() - 80);
}

TEST(MatchGlob, Table) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.go", "main.go", true},
      {"*.go", "a/main.go", false},
      {"**/*.go", "main.go", true},
      {"**/*.go", "a/b/main.go", true},
      {"cmd/*/main.go", "cmd/x/main.go", true},
      {"cmd/*/main.go", "cmd/x/y/main.go", false},
      {"internal/**/*_test.go", "internal/a/b_test.go", true},
      {"internal/**/*_test.go", "internal/b_test.go", true},
      {"**", "anything/at/all", true},
      {"a/**", "a", true},
      {"./*.txt", "./x.txt", true},
      {"?.c", "x.c", true},
      {"?.c", "é.c", true},
      {"?.c", "xy.c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"*", ".hidden", true},
      {"A.go", "a.go", false},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      {"[a", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchGlob(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  }
  // Many stars against a long name that almost matches stay quick: the
  // failed pairs are remembered.
  std::string p, n;
  // Thirty "**" elements over sixty "a" elements can be split up in an enormous number of ways,
  // and all of them fail because the name ends in c and not b.
  for (int i = 0; i < 30; ++i) p += "**/a/";
  p += "b";
  for (int i = 0; i < 60; ++i) n += "a/";
  n += "c";
  EXPECT_FALSE(matchGlob(p, n));
  // This run of stars is a single element and not "**", so it tests the star handling in
  // matchSegment instead of the table of failed pairs.
  EXPECT_FALSE(matchGlob(std::string(200, '*') + "b", std::string(5000, 'a')));
}

TEST(ValidGlob, Table) {
  for (std::string_view ok : {"**/*.go", "a/[bc]/d", "\\[x", "[\\]]", "[a-z0-9]*"}) {
    EXPECT_TRUE(validGlob(ok)) << ok;
  }
  // These cover a class left open, a range with no upper end, a backslash with nothing after it,
  // and classes whose first item is a bare closing bracket.
  struct Case {
    std::string pattern;
  } bad[] = {{"[a"}, {"x/[a-]/y"}, {"a\\"}, {"[]"}, {"[^]"}, {"[]]"}};
  for (const auto& c : bad) {
    auto st = validGlob(c.pattern);
    ASSERT_FALSE(st) << c.pattern;
    EXPECT_EQ(st.error().Text(), base::Quote(c.pattern) +
                                     " is not a valid glob (syntax error in pattern): check its [ "
                                     "and ] and backslashes");
  }
}

TEST_F(WalkTest, Glob) {
  put("main.go", "");
  put("cmd/app/main.go", "");
  put("cmd/app/x_test.go", "");
  put("src/lib.go", "");
  put("src/deep/er.go", "");
  put(".git/hooks/h.go", "");
  put(".svn/x.go", "");
  put("sub/.hg/y.go", "");
  put("README", "");
  // The files under src must appear once in the results and not again under linked, since the walk
  // does not enter links.
  link("src", "linked");
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"pattern":"*.go"})", "main.go\n"},
      {R"({"pattern":"**/*.go"})",
       "cmd/app/main.go\ncmd/app/x_test.go\nmain.go\nsrc/deep/er.go\nsrc/lib.go\n"},
      {R"({"pattern":"cmd/*/main.go"})", "cmd/app/main.go\n"},
      {R"({"pattern":"*.go","path":"src"})", "src/lib.go\n"},
      {R"({"pattern":"**/*.go","path":"src"})", "src/deep/er.go\nsrc/lib.go\n"},
      {R"({"pattern":".git/**"})", "No files match .git/**."},
      {R"({"pattern":"**/*.rs"})", "No files match **/*.rs."},
      {R"({"pattern":"*","path":"missing"})", "No files match *."},
      {R"({"pattern":"[a"})",
       "error: \"[a\" is not a valid glob (syntax error in pattern): check its [ and ] and "
       "backslashes"},
      {R"({"pattern":"  "})", "error: pattern is required"},
      {R"({"pattern":"*","path":"../"})",
       "error: ../: path is outside the pane's working directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(gl, c.args), c.want) << c.args;
}

TEST_F(WalkTest, GlobStopsAtAThousand) {
  // Even numbers go to d0 and odd ones to d1, 600 files in each.
  for (int i = 0; i < 1200; ++i) put(fmt::format("d{}/f{:04}.txt", i % 2, i), "");
  std::string got = run(gl, R"({"pattern":"**/*.txt"})");
  // A thousand matches and the closing note.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1001);
  EXPECT_TRUE(got.ends_with("[stopped at 1000 matches; narrow the pattern]\n"));
  // Walk order: all of d0 (600), then the first 400 of d1, sorted.
  EXPECT_NE(got.find("d0/f1198.txt\n"), std::string::npos);
  // The 400th odd number is 799, so f0799 is the last file taken and f0801 the first one left out.
  EXPECT_NE(got.find("d1/f0799.txt\n"), std::string::npos);
  EXPECT_EQ(got.find("d1/f0801.txt\n"), std::string::npos);
}

TEST_F(WalkTest, AWalkStopsWhenTheTurnIsInterrupted) {
  for (int i = 0; i < 20; ++i) put(fmt::format("f{}", i), "");
  std::stop_source src;
  int seen = 0;
  auto st = walkFiles(*root_, src.get_token(), dir_, [&](const WalkEntry&) -> base::Result<Visit> {
    // The visitor still answers kGoOn, so only the stop token can end the walk. It is checked
    // before the fourth file, which keeps seen at 3.
    if (++seen == 3) src.request_stop();
    return Visit::kGoOn;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled));
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace quillmoor::chat::tool
