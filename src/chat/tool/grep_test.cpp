/*
 * Runs the search tool over small file trees and compares the text it returns. The tests write
 * files with put, hand JSON arguments to run and mostly check the whole answer, so file order,
 * line numbers and closing lines are fixed too. Beyond plain searches they cover result caps, the
 * meaning of an expression within one line, oversized and special files, and a stop requested
 * beforehand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "chat/tool/tool_fixture_test.h"

namespace quillmoor::chat::tool {
namespace {

using namespace std::string_literals;

class GrepTest : public ToolTest {
 protected:
  Grep gr{root_};
};

TEST_F(GrepTest, SearchesTheTree) {
  put("a.txt", "foo\nbar foo\nFOO\n");
  put("b/c.go", "package foo\n");
  put("b/d.txt", "nothing\n");
  put("src/x.go", "foo()\n");
  // This file and sub/.svn/e hold a match, yet no expected list names them.
  put(".git/config", "foo\n");
  put("sub/.svn/e", "foo\n");
  // The s suffix keeps the zero byte; as a plain C string the content would end after foo.
  put("bin.dat", "foo\0"s);
  // The literal is in pieces because a hex escape takes in the hex digits that follow it: \xFE
  // joined to f would be read as one number.
  put("u16.txt",
      "\xFF\xFE"
      "f\0o\0o\0\n\0"s);
  // The match lies past the 300 characters shown: the line still counts, but its text is cut and
  // ends in "...".
  put("long.txt", std::string(400, 'z') + "foo\n");
  link("a.txt", "link.txt");
  // In the first case two matches in a.txt and one in each of four other files make 6 in 5.
  // link.txt adds none there, though the last case finds its lines by naming it as the path.
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"pattern":"foo"})",
       "a.txt:1: foo\na.txt:2: bar foo\nb/c.go:1: package foo\nlong.txt:1: " +
           std::string(300, 'z') +
           "...\nsrc/x.go:1: foo()\nu16.txt:1: foo\n\n6 matches in 5 files.\n"},
      {R"({"pattern":"foo","ignore_case":true,"path":"a.txt"})",
       "a.txt:1: foo\na.txt:2: bar foo\na.txt:3: FOO\n\n3 matches in 1 file.\n"},
      {R"({"pattern":"^package","path":"b"})", "b/c.go:1: package foo\n\n1 match in 1 file.\n"},
      {R"({"pattern":"foo","files_only":true})", "a.txt\nb/c.go\nlong.txt\nsrc/x.go\nu16.txt\n"},
      {R"({"pattern":"foo","glob":"**/*.go"})",
       "b/c.go:1: package foo\nsrc/x.go:1: foo()\n\n2 matches in 2 files.\n"},
      {R"({"pattern":"foo","glob":"src/*.go"})", "src/x.go:1: foo()\n\n1 match in 1 file.\n"},
      {R"({"pattern":"foo","glob":"*.go","path":"b"})",
       "b/c.go:1: package foo\n\n1 match in 1 file.\n"},
      {R"({"pattern":"foo","path":"a.txt","glob":"*.go"})",
       "a.txt:1: foo\na.txt:2: bar foo\n\n2 matches in 1 file.\n"},
      {R"({"pattern":"foo","max_results":3})",
       "a.txt:1: foo\na.txt:2: bar foo\nb/c.go:1: package foo\n[stopped at 3 matches; narrow the "
       "pattern]\n"},
      {R"({"pattern":"foo","max_results":2,"files_only":true})",
       "a.txt\nb/c.go\n[stopped at 2 matches; narrow the pattern]\n"},
      {R"({"pattern":"absent"})", "No matches for absent."},
      {R"({"pattern":"foo","path":"missing"})", "No matches for foo."},
      {R"({"pattern":" "})", "error: pattern is required"},
      {R"({"pattern":"foo","glob":"[x"})",
       "error: \"[x\" is not a valid glob (syntax error in pattern): check its [ and ] and "
       "backslashes"},
      {R"({"pattern":"foo","path":"/etc"})",
       "error: /etc: path is outside the pane's working directory"},
      {R"({"pattern":"foo","path":"link.txt"})",
       "link.txt:1: foo\nlink.txt:2: bar foo\n\n2 matches in 1 file.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(gr, c.args), c.want) << c.args;
  for (std::string bad : {"(", "[a", "a{2,1}", "(?<x"}) {
    std::string got = run(gr, R"({"pattern":")" + bad + R"("})");
    const std::string prefix = "error: pattern is not a valid regular expression: ";
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << bad;
    EXPECT_GT(got.size(), prefix.size()) << bad;  // and the compiler's reason
  }
}

TEST_F(GrepTest, BoundsOfResults) {
  std::string many;
  // 1500 lines exceed the highest cap of 1000, so each case below stops at its cap.
  for (int i = 0; i < 1500; ++i) many += "hit\n";
  put("many.txt", many);
  auto count = [&](const std::string& args) {
    std::string got = run(gr, args);
    return std::count(got.begin(), got.end(), '\n');
  };
  // Zero gives the default of 200, and 5000 is cut to 1000. The extra 1 is the line feed of the
  // closing notice.
  EXPECT_EQ(count(R"({"pattern":"hit","max_results":0})"), 200 + 1);
  EXPECT_EQ(count(R"({"pattern":"hit","max_results":5000})"), 1000 + 1);
  EXPECT_EQ(count(R"({"pattern":"hit","max_results":7})"), 7 + 1);
}

// The same lines are found whether a file is searched whole or line by line
// (carriage returns and invalid UTF-8 send a file down the second road), and
// expressions whose whole-text meaning would differ are searched by line.
TEST_F(GrepTest, LineMeaningIsKeptOnEveryRoad) {
  struct Case {
    std::string pattern, content, want;  // want: the "line: text" list, ";"-joined
  } cases[] = {
      {"^b", "a\nb\nab\n", "2: b"},   {"b$", "b\nba\nab", "1: b;3: ab"},
      {"a\\sb", "a\nb\n", ""},        {"a[^x]b", "a\nb\n", ""},
      {"a.b", "a\nb\n", ""},          {"(?s)a.b", "a\nb\naxb\n", "3: axb"},
      {"\\Ab", "ab\nb\n", "2: b"},    {"a\\z", "ba\nab\n", "1: ba"},
      {"(?-m)^b", "a\nb\n", "2: b"},  {"^$", "a\n\nb\n", "2: "},
      {"x*", "a\nb", "1: a;2: b"},    {"\\bfoo\\b", "foo\nfood\n", "1: foo"},
      {"(?i)FOO", "foo\n", "1: foo"}, {"é", "é\ne\n", "1: é"},
  };
  for (const auto& c : cases) {
    for (std::string variant : {"", "\r", "bad"}) {
      std::string content = c.content;
      if (variant == "\r") {
        // Carriage returns before every line feed change nothing a line holds.
        std::string crlf;
        for (char ch : content) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        content = crlf;
      } else if (variant == "bad") {
        content = "\xFF\n" + content;  // a first line of one invalid byte, dropped
      }
      put("f.txt", content);
      std::string got = run(gr, R"({"pattern":)" + base::MarshalCompact(base::Json(c.pattern)) +
                                    R"(,"path":"f.txt"})");
      std::string lines;
      size_t i = 0;
      // Match lines start with the six characters "f.txt:". The blank line before the total ends
      // the loop, and so does a "No matches" answer, which leaves lines empty.
      while (got.compare(i, 6, "f.txt:") == 0) {
        size_t e = got.find('\n', i);
        std::string l = got.substr(i + 6, e - i - 6);
        if (variant == "bad") {
          // Line numbers moved on by the extra first line; "^$" also matches it.
          int n = std::stoi(l.substr(0, l.find(':')));
          if (n == 1) {
            i = e + 1;
            continue;
          }
          // For "^b" the answer "3: b" becomes "2: b", its number in the content without the extra
          // line.
          l = std::to_string(n - 1) + l.substr(l.find(':'));
        }
        lines += (lines.empty() ? "" : ";") + l;
        i = e + 1;
      }
      EXPECT_EQ(lines, c.want) << c.pattern << " variant " << base::Quote(variant);
    }
  }
}

TEST_F(GrepTest, HostileFilesAndPatterns) {
  // A line longer than the 1 MiB cap is matched on its first MiB only.
  put("huge_line.txt", "early\n" + std::string(3 << 20, 'a') + "needle\nlate needle\n");
  EXPECT_EQ(run(gr, R"({"pattern":"needle","path":"huge_line.txt"})"),
            "huge_line.txt:3: late needle\n\n1 match in 1 file.\n");
  // A pattern that sends a backtracking matcher into exponential time.
  put("aaa.txt", std::string(100000, 'a') + "\n");
  // With no path given, the 3 MiB run of letters in huge_line.txt is searched too; neither text
  // file holds a b.
  EXPECT_EQ(run(gr, R"({"pattern":"(a*)*b"})"), "No matches for (a*)*b.");
  EXPECT_EQ(run(gr, R"({"pattern":"(a|aa)+$x"})"), "No matches for (a|aa)+$x.");
  // A sparse 2 GB file is binary at its first bytes and passed over.
  {
    base::UniqueFd fd(::open((dir_ + "/big.img").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // The int64_t keeps the shift from overflowing int. Growing the empty file this way writes no
    // data, and the new bytes read as zero.
    ASSERT_EQ(::ftruncate(fd.get(), int64_t{2} << 30), 0);
  }
  EXPECT_EQ(run(gr, R"({"pattern":"x","path":"big.img"})"), "No matches for x.");
  // A pipe in the tree is never opened; named alone it is refused.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  // Opening a pipe to read normally waits for a writer, so a search that opened it would hang
  // here.
  EXPECT_EQ(run(gr, R"({"pattern":"late"})"),
            "huge_line.txt:3: late needle\n\n1 match in 1 file.\n");
  EXPECT_EQ(run(gr, R"({"pattern":"x","path":"fifo"})"),
            "error: fifo is not a regular file but a named pipe, which the file tools do not read "
            "or write");
}

TEST_F(GrepTest, AnInterruptedTurnStopsTheSearch) {
  put("a.txt", "x\n");
  std::stop_source src;
  // The stop comes before either run, and a.txt does match, so both the tree search and the
  // single-file search must look at the token to give this answer.
  src.request_stop();
  EXPECT_EQ(run(gr, R"({"pattern":"x"})", src.get_token()), "error: canceled");
  EXPECT_EQ(run(gr, R"({"pattern":"x","path":"a.txt"})", src.get_token()), "error: canceled");
}

}  // namespace
}  // namespace quillmoor::chat::tool
