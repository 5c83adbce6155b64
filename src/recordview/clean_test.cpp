// Display cleaning against tables of raw terminal text: what the cleaned
// text reads, which spans each mode finds, and what redaction masks.

#include "recordview/clean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmoor::recordview {
namespace {

// A constant of its own because a hex escape takes in every hex digit after it: "\x1b" typed
// straight before c would be read as \x1bc. Rows with other raw bytes split their literals for the
// same reason.
const std::string kEsc = "\x1b";
const std::string kToken = "ghp_" + std::string(36, 'c');

std::string shown(const std::string& raw) {
  Cleaned c = cleanText(raw);
  return redactCleaned(c.text, c.views);
}

TEST(CleanTextTest, CleanedTexts) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"colour around a word", kEsc + "[31mls" + kEsc + "[0m", "ls"},
      {"whole title", kEsc + "]0;title\x07" + "after", "after"},
      {"unterminated title keeps its text", kEsc + "]0;title\nnext", "0;title\nnext"},
      {"csi broken by a line feed", "a" + kEsc + "[\nb", "a\nb"},
      {"charset designation", "x" + kEsc + "(By", "xy"},
      {"lenient-only final", "x" + kEsc + "(Zy", "xy"},
      {"keypad mode", "x" + kEsc + "=y", "xy"},
      {"c1 csi", "a\xC2\x9B" "1mb", "ab"},
      {"c1 osc with string terminator", "a\xC2\x9D" "0;t\xC2\x9C" "b", "ab"},
      {"unterminated c1 string is no sequence", "a\xC2\x90q", "aq"},
      {"dcs with escape backslash", "a" + kEsc + "Pdata" + kEsc + "\\b", "ab"},
      {"escape at the end", "a" + kEsc, "a"},
      {"crlf", "a\r\nb", "a\nb"},
      {"invalid byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"valid replacement character stays", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
      {"zero-width space", "a\xE2\x80\x8B" "b", "ab"},
      {"line separator", "a\xE2\x80\xA8" "b", "a\nb"},
      {"tab and delete", "a\tb\x7F" "c", "a\tbc"},
      {"c1 control alone", "a\xC2\x85" "b", "ab"},
  };
  // The row's name is printed with a failure, since the raw strings hold control bytes that are
  // hard to read in a log.
  for (const Case& c : cases) EXPECT_EQ(cleanText(c.raw).text, c.want) << c.name;
}

TEST(CleanTextTest, SpansInBothModes) {
  using Spans = std::vector<std::pair<size_t, size_t>>;
  struct Case {
    const char* name;
    std::string raw;
    Spans strict, lenient;
  };
  // Every pair here starts at byte 0, so its second number is the count of bytes taken. For the
  // colour row, escape, bracket, 3, 1 and m make 5, and "ls" stays outside.
  const std::vector<Case> cases = {
      {"colour", kEsc + "[31mls", {{0, 5}}, {{0, 5}}},
      {"title without bel", kEsc + "]0;t\n", {}, {{0, 2}}},
      {"csi then line feed", kEsc + "[\n", {}, {{0, 2}}},
      {"two intermediates", kEsc + "((B", {}, {{0, 4}}},
      {"escape then control byte", kEsc + "\x01", {}, {}},
      {"escape then plain letter", kEsc + "c", {}, {{0, 2}}},
      {"space intermediate F", kEsc + " F", {{0, 3}}, {{0, 3}}},
      {"lone intermediate", kEsc + "#", {}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    // The flag picks the mode: true is strict, false is lenient. The title without its end shows
    // the gap, as strict finds nothing and lenient takes the two bytes of the opener.
    EXPECT_EQ(sequences(c.raw, true), c.strict) << c.name;
    EXPECT_EQ(sequences(c.raw, false), c.lenient) << c.name;
  }
}

TEST(CleanTextTest, ViewsOnlyWhereModesDiffer) {
  EXPECT_TRUE(cleanText("plain text").views.empty());
  Cleaned same = cleanText("x" + kEsc + "(By");
  // An ASSERT, because the next lines index into the list and must not run on an empty one.
  ASSERT_EQ(same.views.size(), 1u);
  EXPECT_EQ(same.views[0].text, "x(By");
  // There is one offset for each character of the view, giving its place in the cleaned text "xy",
  // or -1 where cleaning dropped it. So x is 0, the bracket and B are -1, and y is 1.
  EXPECT_EQ(same.views[0].offsets, (std::vector<int32_t>{0, -1, -1, 1}));
  Cleaned differ = cleanText("x" + kEsc + "(Zy");
  // Z ends a sequence in the lenient reading only, so the two modes disagree and a second view
  // appears.
  ASSERT_EQ(differ.views.size(), 2u);
  EXPECT_EQ(differ.views[1].text, "x(Zy");
  EXPECT_EQ(differ.views[1].offsets, (std::vector<int32_t>{0, -1, -1, 1}));
}

TEST(RedactCleanedTest, SecretsAcrossWhatCleaningTookOut) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // The 40 characters are cut into two halves of 20, and each row puts something else between
  // them.
  const std::string half1 = kToken.substr(0, 20), half2 = kToken.substr(20);
  const std::vector<Case> cases = {
      {"nothing to hide", "hello world", "hello world"},
      {"plain token", "key " + kToken + " end", "key [redacted] end"},
      {"token split by a colour", "key " + half1 + kEsc + "[31m" + half2 + " end",
       "key [redacted] end"},
      {"token split by a no-break space", "key " + half1 + "\xC2\xA0" + half2 + " end",
       "key [redacted] end"},
      {"token split by a tab", "key " + half1 + "\t" + half2 + " end", "key [redacted] end"},
      {"coloured word", kEsc + "[31mls" + kEsc + "[0m", "ls"},
  };
  // The blanks around the token must survive, so the mask has to cover both halves and what lay
  // between them, and nothing more.
  for (const Case& c : cases) EXPECT_EQ(shown(c.raw), c.want) << c.name;
  EXPECT_EQ(loose("hello world"), "hello world");
}

TEST(CleanTextTest, DisplayInvisibles) {
  for (char32_t r : {0x7F, 0x85, 0x9F, 0x200B, 0x034F, 0x3164, 0xFE0F, 0xE0100}) {
    EXPECT_TRUE(invisible(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // 0x2028 is not invisible because cleaning turns it into a line feed instead of dropping it. The
  // sum is 0x190E.
  for (char32_t r : {0x41, 0xA0, 0x2028, 0x180E + 0x100}) {
    EXPECT_FALSE(invisible(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace quillmoor::recordview
