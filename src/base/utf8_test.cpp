/*
 * Pins down the UTF-8 helpers with fixed byte strings and code points: decoding and validity,
 * encoding and repair, cutting, character classes, case mapping and caseless comparison. The tests
 * share no state, so their order does not matter; those that loop print the entry that failed. One
 * convention runs through the expectations: a byte outside well-formed UTF-8 is a rune of its own,
 * one byte long, that reads as kRuneError.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quillmoor::base::utf8 {
namespace {

TEST(Utf8Test, DecodeRejectsWhatIsNotUTF8) {
  struct DecodeCase {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // The size is what tells a bad byte from a real U+FFFD: both give kRuneError, but the real one
  // takes 3 bytes and a bad one 1. A broken sequence also answers 1, not its own length, so that a
  // caller goes on at the very next byte.
  const DecodeCase cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},      // a real replacement character
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xe2\x82", kRuneError, 1},          // cut short
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    size_t size = 0;
    EXPECT_EQ(Decode(c.in, &size), c.rune) << c.in;
    EXPECT_EQ(size, c.size) << c.in;
  }
  EXPECT_TRUE(Valid("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_TRUE(Valid(""));
  EXPECT_FALSE(Valid("ok\xed\xa0\x80"));
  EXPECT_FALSE(Valid("\xe2\x82"));
}

TEST(Utf8Test, AppendCountAndRepair) {
  std::string s;
  Append(s, 'x');
  Append(s, 0xE9);
  Append(s, 0x20AC);
  Append(s, 0x1F600);
  Append(s, 0xD800);    // not encodable
  Append(s, 0x110000);  // not encodable
  // A code point that cannot be encoded appends U+FFFD rather than nothing, so the count below is
  // four runes plus two replacements.
  EXPECT_EQ(s, "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(RuneCount(s), 6u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  // Each bad byte becomes its own replacement; a real one stays.
  EXPECT_EQ(ToValid("a\xe2\x82z\xef\xbf\xbd"), "a\xef\xbf\xbd\xef\xbf\xbdz\xef\xbf\xbd");
  EXPECT_EQ(ToValid("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, CutsAtRuneStarts) {
  // The literal is split because a hex escape swallows every hex digit after it: \xac followed by
  // c would be read as \xacc. The euro sign takes bytes 2 to 4, so limits of 3 and 4 fall inside
  // it and go back to 2, while 5 just takes it in.
  const std::string s =
      "ab\xe2\x82\xac"
      "c";  // a b € c
  EXPECT_EQ(CutBytes(s, 100), s);
  EXPECT_EQ(CutBytes(s, 2), "ab");
  EXPECT_EQ(CutBytes(s, 3), "ab");
  EXPECT_EQ(CutBytes(s, 4), "ab");
  EXPECT_EQ(CutBytes(s, 5), "ab\xe2\x82\xac");
  EXPECT_EQ(CutBytes(s, 0), "");
  EXPECT_EQ(CutBytes("a\xff\xfe", 2), "a\xff");  // bad bytes are one-byte runes
  EXPECT_EQ(CutRunes(s, 3), "ab\xe2\x82\xac");
  EXPECT_EQ(CutRunes(s, 10), s);
  EXPECT_EQ(CutRunes(s, 0), "");
}

TEST(Utf8Test, CharacterClasses) {
  EXPECT_TRUE(IsPrint(' '));
  // Of the three spaces tried here only U+0020 is printable. U+00AD is a format character and
  // U+0378 is unassigned.
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_FALSE(IsPrint(0x3000));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0x378));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_TRUE(IsPrint(0x301));  // a mark
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_TRUE(IsPrint(0x20AC));

  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    // The cast prints the code point as a number; C++20 deletes the output of char32_t to a narrow
    // stream.
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  // The first three are invisible or once counted as spaces, but they lack the Unicode White_Space
  // property.
  for (char32_t r : {U'\u200B', U'\u180E', U'\uFEFF', U'x', U'\u0000'}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }

  EXPECT_TRUE(IsLetter(0xE9));
  EXPECT_TRUE(IsLetter(0x65E5));
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsDigit(0x0663));   // Arabic-Indic three
  EXPECT_FALSE(IsDigit(0x00B2));  // superscript two is a number, not a digit
  EXPECT_TRUE(IsNumber(0x00B2));
  EXPECT_TRUE(IsNumber(0x2167));  // Roman numeral eight
  EXPECT_TRUE(IsControl(0x1B));
  EXPECT_TRUE(IsControl(0x9F));
  EXPECT_FALSE(IsControl(0xAD));
  EXPECT_TRUE(IsFormat(0xAD));
  EXPECT_TRUE(IsFormat(0x200B));
  EXPECT_TRUE(IsFormat(0xE0001));
  EXPECT_FALSE(IsFormat('a'));
  EXPECT_TRUE(IsUpper(0xC9));
  EXPECT_TRUE(IsLower(0xE9));
  EXPECT_FALSE(IsUpper(0x1C5));  // title case is neither
  EXPECT_FALSE(IsLower(0x1C5));
}

TEST(Utf8Test, SimpleCaseMapping) {
  EXPECT_EQ(ToLower(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(ToUpper(U'\u00E9'), U'\u00C9');
  EXPECT_EQ(ToUpper(U'\u00DF'), U'\u00DF');  // no one-character upper case
  // This and the Kelvin sign below map from outside ASCII into it, so lower-casing can shorten a
  // string: U+212A takes three bytes, k takes one.
  EXPECT_EQ(ToLower(U'\u0130'), U'i');
  EXPECT_EQ(ToLower(U'\u212A'), U'k');
  // The string form repairs as it maps: the stray 0xff comes out as the three bytes of U+FFFD, so
  // a result can also be longer than its input.
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\xa9 \xff"), "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd");
  EXPECT_EQ(ToUpper("stra\xc3\x9f"
                    "e"),
            "STRA\xc3\x9f"
            "E");
}

TEST(Utf8Test, EqualFoldAsSimpleFolding) {
  struct FoldCase {
    std::string a;
    std::string b;
    bool want;
  };
  // Equal folding is not the same as equal lower case: ToLower turns U+0130 into i, yet the two
  // must not match here.
  const FoldCase cases[] = {
      {"Go", "GO", true},
      {"k", "\xe2\x84\xaa", true},  // Kelvin sign
      {"s", "\xc5\xbf", true},      // long s
      {"\xc3\x9f", "\xe1\xba\x9e", true},
      {"\xc3\x9f", "ss", false},  // full folding is not used
      {"\xc4\xb0", "i", false},   // Turkish dotted capital I
      {"\xc4\xb1", "I", false},   // Turkish dotless small i
      {"\xcf\x83", "\xcf\x82", true},
      {"\xce\xa3", "\xcf\x82", true},
      {"\xc7\x85", "\xc7\x86", true},
      {"a", "ab", false},
      {"\xff", "\xfe", true},  // both read as the replacement character
      {"\xcf\x91", "\xce\x98", true},
      {"\xcf\xb4", "\xce\xb8", true},
      {"\xe1\x8e\xa0", "\xea\xad\xb0", true},  // Cherokee
      {"\xc2\xb5", "\xce\x9c", true},
      {"\xc2\xb5", "\xce\xbc", true},
      {"Name", "nAME", true},
      {"[", "{", false},  // ASCII letters only differ by case, punctuation never
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The answer may not depend on the order of the arguments, so each pair is tried both ways
    // round.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace quillmoor::base::utf8
