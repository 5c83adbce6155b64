/*
 * Checks line splitting, the printable form, the ring and the rotating writer, using real pipes
 * and files in temporary directories. The table-driven tests compare pairs of input and expected
 * output, while the writer tests set tiny limits so that a few short writes pass through whole
 * rotations, and then read back the numbered files.
 */
#include "helpers/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::helpers {
namespace {

// Every line readLines passes for input written whole into a pipe.
std::vector<std::string> linesOf(const std::string& input) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // Writing on a second thread lets readLines drain the pipe meanwhile, so an input larger than
  // the pipe holds cannot block for good. Closing p[1] there gives readLines its end of file.
  std::thread writer([&] {
    EXPECT_TRUE(base::WriteAll(p[1], input));
    ::close(p[1]);
  });
  std::vector<std::string> got;
  readLines(p[0], [&](std::string l) { got.push_back(std::move(l)); });
  writer.join();
  ::close(p[0]);
  return got;
}

TEST(HelperLogs, ReadLines) {
  const std::string l2048(2048, 'a');
  const std::string l10000(10000, 'b');
  struct Case {
    std::string name, input;
    std::vector<std::string> want;
  };
  // The 10000 and 20000 byte inputs exceed the 8192 byte read buffer, so the splitter must carry a
  // line's state from one read to the next.
  const std::vector<Case> cases = {
      {"plain", "one\ntwo\n", {"one", "two"}},
      {"crlf", "one\r\ntwo\r\n", {"one", "two"}},
      {"inner cr kept", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\nx\n", {"", "", "x"}},
      {"last without feed", "one\ntwo", {"one", "two"}},
      {"nothing", "", {}},
      {"exactly 2048", l2048 + "\n", {l2048}},
      {"exactly 2048 before crlf", l2048 + "\r\n", {l2048}},
      {"2049", l2048 + "z\n", {l2048 + " [cut off]"}},
      {"10000 then more", l10000 + "\nnext\n", {std::string(2048, 'b') + " [cut off]", "next"}},
      {"long across buffers without feed",
       std::string(20000, 'c'),
       {std::string(2048, 'c') + " [cut off]"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linesOf(c.input), c.want) << c.name;
  }
}

TEST(HelperLogs, PrintableAndRingLines) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length, 5, because a bare literal would end at the NUL. The bytes c2
  // 85 decode to the single control U+0085 and so give one "?", not two.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"a\tb", "a b"},
      {"a\nb\rc", "a?b?c"},
      {std::string("nul\0x", 5), "nul?x"},
      {"del\x7f", "del?"},
      {"c1\xc2\x85", "c1?"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Printable(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ringLine(std::string(512, 'x')), std::string(512, 'x'));
  EXPECT_EQ(ringLine(std::string(10000, 'x')), std::string(512, 'x') + " [cut off]");
  // A cut never splits a character.
  const std::string wide = std::string(511, 'x') + "\xc3\xa9" + "tail";
  // Byte 512 is the first half of the two-byte character after the 511 x, so the cut steps back to
  // 511.
  EXPECT_EQ(ringLine(wide), std::string(511, 'x') + " [cut off]");
  EXPECT_EQ(ringLine("\x1b"), "?");
}

TEST(HelperLogs, RingKeepsTheLastTwenty) {
  lineRing r;
  EXPECT_TRUE(r.tail().empty());
  for (int i = 1; i <= 21; ++i) r.add("line " + std::to_string(i));
  auto t = r.tail();
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t.front(), "line 2");
  EXPECT_EQ(t.back(), "line 21");
}

std::string readAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

TEST(HelperLogs, WriterOpensPrivatelyAndRotates) {
  const std::string dir = testsupport::MakeTempDir() + "/apps/tarn/logs";
  const std::string path = dir + "/helper.log";
  RotatingWriter w(path, 10, 3);
  // The first write into an empty file is never held back, however long.
  ASSERT_TRUE(w.Write("0123456789ABCDEF"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(w.Write("one"));  // rotates: 16 + 3 > 10
  EXPECT_EQ(readAll(path + ".1"), "0123456789ABCDEF");
  EXPECT_EQ(readAll(path), "one");
  ASSERT_TRUE(w.Write("two"));    // 6, no rotation
  ASSERT_TRUE(w.Write("three"));  // 11: rotates
  ASSERT_TRUE(w.Write("four!"));  // 10: fits exactly
  ASSERT_TRUE(w.Write("5"));      // rotates
  ASSERT_TRUE(w.Write("666666"));
  // Before this write the files hold 5666666, threefour!, onetwo and the first 16 bytes; 7 + 7 >
  // 10 moves the first three up one number, and the 16 bytes, in .3, are unlinked.
  ASSERT_TRUE(w.Write("7777777"));  // rotates, drops the oldest
  EXPECT_EQ(readAll(path), "7777777");
  EXPECT_EQ(readAll(path + ".1"), "5666666");
  EXPECT_EQ(readAll(path + ".2"), "threefour!");
  EXPECT_EQ(readAll(path + ".3"), "onetwo");
  EXPECT_FALSE(base::Stat(path + ".4"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());
}

TEST(HelperLogs, RotationAfterTheFileWasDeleted) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/helper.log";
  RotatingWriter w(path, 8, 3);
  ASSERT_TRUE(w.Write("abcdef"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The writer still counts 6 bytes from the deleted file, so 6 + 6 > 8 rotates; the rename finds
  // no file, which is accepted, and a new one is opened.
  auto n = w.Write("ghijkl");
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(readAll(path), "ghijkl");
  EXPECT_FALSE(base::Stat(path + ".1"));
  // A write after Close opens the file again and counts what is there.
  ASSERT_TRUE(w.Close());
  // The 6 bytes counted at reopening plus 2 make exactly 8, which still fits; the next byte makes
  // 9 and rotates.
  ASSERT_TRUE(w.Write("mn"));
  EXPECT_EQ(readAll(path), "ghijklmn");
  ASSERT_TRUE(w.Write("o"));
  EXPECT_EQ(readAll(path + ".1"), "ghijklmn");
  EXPECT_EQ(readAll(path), "o");
}

TEST(HelperLogs, FailingOpenWritesNothing) {
  const std::string dir = testsupport::MakeTempDir();
  // A plain file stands where a directory is needed, so making the log's directory fails whatever
  // rights the user has.
  ASSERT_TRUE(base::WriteFile(dir + "/file", "x"));
  RotatingWriter w(dir + "/file/logs/helper.log", kHelperLogMax, kHelperLogKeep);
  EXPECT_FALSE(w.Write("line\n"));
}

}  // namespace
}  // namespace quillmoor::helpers
