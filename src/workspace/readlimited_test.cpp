/*
 * Pins down how settings text is read from disk, turned from UTF-16 into UTF-8 and stripped of
 * comments and trailing commas. The reading tests share a fixture that puts real files, links and
 * a pipe in a temporary folder, and compare what each read reports: absence, a problem, or
 * content. The two text steps are tested apart from the disk, as tables of input and wanted
 * output. A leading UTF-8 mark passes through the decoder unchanged and is dropped by the cleaner,
 * so the two tables together fix which step handles it.
 */
#include "workspace/readlimited.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "testsupport/temp_state.h"

namespace quillmoor::workspace {
namespace {

class ReadSettingsFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) { return state_.root() + "/" + rel; }
  testsupport::TempState state_;
};

TEST_F(ReadSettingsFileTest, OutcomesOfOddPaths) {
  std::string dir = path("d");
  ASSERT_TRUE(base::MkdirAll(dir, 0700).has_value());
  std::string file = state_.WriteFile("d/file.json", "{\"a\":1}");
  ASSERT_EQ(::symlink(file.c_str(), path("d/link").c_str()), 0);
  ASSERT_EQ(::symlink(path("d/nowhere").c_str(), path("d/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), path("d/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("d/pipe").c_str(), 0600), 0);
  std::string empty = state_.WriteFile("d/empty", "");

  struct Case {
    std::string path;
    bool absent;
    std::string problem;
    std::string content;
  };
  // Absence and a problem are separate outcomes. A missing name, or one below a regular file, is
  // absent with no problem; a dangling link does exist as a link, so it must be reported instead
  // of passing for a missing file.
  const Case cases[] = {
      {path("d/missing.json"), true, "", ""},
      {file + "/below", true, "", ""},  // a parent that is a regular file
      {file, false, "", "{\"a\":1}"},
      {path("d/link"), false, "", "{\"a\":1}"},
      {path("d/dangling"), false, "is a link that could not be followed", ""},
      {path("d/dirlink"), false, "is a folder", ""},
      {dir, false, "is a folder", ""},
      {path("d/pipe"), false, "is not a regular file", ""},  // never opened: no hang
      {empty, false, "", ""},
  };
  for (const auto& c : cases) {
    SettingsFile f = readSettingsFile(c.path);
    EXPECT_EQ(f.absent, c.absent) << c.path;
    EXPECT_EQ(f.problem, c.problem) << c.path;
    EXPECT_EQ(f.content, c.content) << c.path;
  }
}

TEST_F(ReadSettingsFileTest, SizeLimitIsOneMebibyte) {
  // The limit is inclusive: exactly kSettingsFileLimit bytes are read whole, while one byte more
  // gives a problem and no content at all, not a cut-off beginning.
  std::string exact = state_.WriteFile("exact", std::string(kSettingsFileLimit, 'x'));
  std::string over = state_.WriteFile("over", std::string(kSettingsFileLimit + 1, 'x'));
  SettingsFile a = readSettingsFile(exact);
  EXPECT_EQ(a.problem, "");
  EXPECT_EQ(a.content.size(), kSettingsFileLimit);
  SettingsFile b = readSettingsFile(over);
  EXPECT_EQ(b.problem, "is too large");
  EXPECT_TRUE(b.content.empty());
}

TEST_F(ReadSettingsFileTest, UnsearchableFolderCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every folder";
  std::string file = state_.WriteFile("locked/settings.json", "{}");
  // Mode 0 takes away the right to search the folder, so the file in it cannot be reached. The
  // mode is put back before the expectations, which need only the result already held in f.
  ASSERT_EQ(::chmod(path("locked").c_str(), 0), 0);
  SettingsFile f = readSettingsFile(file);
  ::chmod(path("locked").c_str(), 0700);
  EXPECT_FALSE(f.absent);
  EXPECT_EQ(f.problem, "could not be opened");
}

// Writes the byte-order mark, then each code unit as two bytes: U+00E9 becomes E9 00 when little,
// 00 E9 when big. Units are not checked for pairing, which lets the table feed in lone surrogates.
std::string utf16(bool little, std::u16string_view text) {
  std::string out = little ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
  for (char16_t u : text) {
    char lo = static_cast<char>(u & 0xFF);
    char hi = static_cast<char>(u >> 8);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(DecodeUTF16Test, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The mark alone selects decoding; input without a whole mark, such as a single FF, comes back
  // byte for byte.
  const Case cases[] = {
      {utf16(true, u"{\"env\":{\"A\":\"\u00e9\"}}"), "{\"env\":{\"A\":\"\u00e9\"}}"},
      {utf16(false, u"{\"a\":1}"), "{\"a\":1}"},
      {utf16(true, u"x\U0001F600y"), "x\U0001F600y"},                     // a surrogate pair
      {utf16(true, std::u16string{u'a', char16_t(0xD800)}), "a\uFFFD"},   // lone high
      {utf16(false, std::u16string{char16_t(0xDC00), u'b'}), "\uFFFDb"},  // lone low
      {utf16(true, u"ab") + "c", "ab"},                                   // odd byte ignored
      {"\xFF\xFE", ""},
      {"\xFF", "\xFF"},
      {"{\"plain\":true}", "{\"plain\":true}"},
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},  // UTF-8 mark: not this reader's
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUTF16(c.in), c.want) << c.in;
}

TEST(CleanJSONCTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A line comment goes but its newline stays. A comma is dropped when only blanks or comments
  // stand between it and a closing bracket, as in the case with "// c". Inside strings nothing
  // changes, and an escaped quote does not end the string.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
      {"{\"a\": 1, // note\n\"b\": 2}", "{\"a\": 1, \n\"b\": 2}"},
      {"{\"a\": 1 // to the end", "{\"a\": 1 "},
      {"{\"a\": 1, /* gone */ \"b\": 2}", "{\"a\": 1,  \"b\": 2}"},
      {"{\"a\": 1 /* never closed", "{\"a\": 1 "},
      {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
      {"{\"a\": [1, 2,\n  ],\n}", "{\"a\": [1, 2\n  ]\n}"},
      {"{\"a\": 1, \"b\": 2}", "{\"a\": 1, \"b\": 2}"},
      {"[\"x,\"]", "[\"x,\"]"},
      {"{\"q\": \"a\\\"// b\", }", "{\"q\": \"a\\\"// b\" }"},
      {"{\"a\": 1, // c\n}", "{\"a\": 1 \n}"},
      {"\"abc\\", "\"abc\\"},  // a backslash ending an unterminated string
  };
  for (const auto& c : cases) EXPECT_EQ(cleanJSONC(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quillmoor::workspace
