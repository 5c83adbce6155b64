#include <gtest/gtest.h>

#include <algorithm>

#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/scrub.h"

namespace quillmoor::scrub {
namespace {

struct CleanCase {
  std::string in, want;
};

TEST(CleanText, RemovesWhatIsNotSeen) {
  const std::vector<CleanCase> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"\x1b]0;never closed", ""},
      {"a\x1b]0;t\x1b[1mb", "ab"},
      {"a\x1bMb", "ab"},
      {"a\x1b"
       "7b",
       "a7b"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "ab"},
      {"a\tb\n", "a\tb\n"},
      {std::string("a\0b\x7f", 4), "ab"},
      {"a\u2028b\u2029c", "a\nb\nc"},
      {"pa\u200bss\u200e\u202e\u2060\u00ad\ufeffword", "password"},
      {"\U0001F469\u200d\U0001F4BB", "\U0001F469\u200d\U0001F4BB"},
      {"a\u200db", "ab"},
      {"\u200d\U0001F469", "\U0001F469"},
      {"\U0001F469\u200d", "\U0001F469"},
      {"\U0001F469\u200d\u200d\u200d\u200d\u200d\U0001F4BB", "\U0001F469\u200d\u200d\U0001F4BB"},
      {"\u2764\ufe0f", "\u2764\ufe0f"},
      {"a\ufe0f", "a"},
      {"\ufe0fa", "a"},
      {"1\ufe0f\u20e3", "1\ufe0f\u20e3"},
      {"a\U000E0041b", "ab"},
      {"\u2764\U000E0100", "\u2764"},
      {"a\u034fb\u2800c", "a\u034fb\u2800c"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xc3", "\uFFFD"},
      {"plain text\n", "plain text\n"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"a\u0085b\u009fc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.in), c.want) << c.in;
}

TEST(CleanText, SettlesWithinFourPasses) {
  // A removed zero-width space leaves a joiner next to ASCII, which the
  // next pass removes.
  EXPECT_EQ(cleanOnce("a\u200b\u200d\U0001F469"), "a\u200d\U0001F469");
  EXPECT_EQ(CleanText("a\u200b\u200d\U0001F469"), "a\U0001F469");
}

TEST(Normalise, ViewsAndMap) {
  // Full-width letters fold to ASCII; each byte maps to its code point.
  View v = normalise("\uff50\uff41\uff53\uff53", false);
  ASSERT_TRUE(v.changed);
  EXPECT_EQ(v.text, "pass");
  EXPECT_EQ(v.map, (std::vector<size_t>{0, 3, 6, 9, 12}));

  View spaced = normalise("a\u00a0b", true);
  EXPECT_EQ(spaced.text, "a b");
  EXPECT_EQ(spaced.map, (std::vector<size_t>{0, 1, 3, 4}));
  View joined = normalise("a\u00a0b", false);
  EXPECT_EQ(joined.text, "ab");
  EXPECT_EQ(joined.map, (std::vector<size_t>{0, 3, 4}));

  // U+3000 is an odd space, not a full-width form.
  EXPECT_EQ(normalise("a\u3000b", true).text, "a b");
  EXPECT_EQ(normalise("a\u3000b", false).text, "ab");

  // Ignorable characters leave every view; the span back covers them.
  View z = normalise("ab\u200bcd", false);
  EXPECT_EQ(z.text, "abcd");
  EXPECT_EQ(z.back(2), 5u);
  EXPECT_EQ(normalise("a\u2800b\u034fc", true).text, "abc");

  // Nothing to change: the text itself.
  EXPECT_FALSE(normalise("plain ascii", true).changed);
  EXPECT_FALSE(normalise("h\u00e9llo w\u00f6rld", false).changed);
  EXPECT_FALSE(normalise("a\xff"
                         "b",
                         false)
                   .changed);

  // An invalid byte passes into a view unchanged.
  View bad = normalise("\xff\u00a0x", false);
  EXPECT_EQ(bad.text,
            "\xff"
            "x");
  EXPECT_EQ(bad.map, (std::vector<size_t>{0, 3, 4}));
}

TEST(Normalise, IgnorableSetIsExactlyTheListed) {
  auto listed = [](char32_t r) {
    const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
        {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x206F}, {0x2800, 0x2800},
        {0x3164, 0x3164}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xE0000, 0xE0FFF}};
    for (auto [lo, hi] : ranges) {
      if (r >= lo && r <= hi) return true;
    }
    return false;
  };
  for (char32_t r = 0; r <= 0x10FFFF; ++r)
    ASSERT_EQ(ignorable(r), listed(r)) << std::hex << static_cast<uint32_t>(r);
}

TEST(JoinerStripped, Rules) {
  EXPECT_FALSE(joinerStripped(0xFE0F, '1', 0x20E3));
  EXPECT_TRUE(joinerStripped(0xFE0F, 'a', 'b'));
  EXPECT_TRUE(joinerStripped(0xFE0F, 0, 'b'));
  EXPECT_FALSE(joinerStripped(0xFE0F, 0x2764, 0));
  EXPECT_TRUE(joinerStripped(0x200D, 0x1F469, 0));
  EXPECT_TRUE(joinerStripped(0x200D, 0, 0x1F469));
  EXPECT_TRUE(joinerStripped(0x200D, 'a', 0x1F469));
  EXPECT_FALSE(joinerStripped(0x200C, 0x0915, 0x0937));
}

// n bytes drawn from the five of alphabet by a fixed sequence.
std::string fiveByteText(const char (&alphabet)[6], size_t n) {
  std::string text;
  unsigned x = 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    text.push_back(alphabet[(x >> 16) % 5]);
  }
  return text;
}

TEST(FindFrom, AgreesWithFind) {
  // Texts of a few bytes' alphabet, so that parts stand often and their
  // rarest bytes oftener still, at lengths around the 32-byte steps.
  const std::string text = fiveByteText(":-_ab", 200);
  const std::vector<std::string> parts = {
      ":", "a", ":_", "_:", "a:-", "b-a_:", "::", "ab:-_", "zz", "", "-a:b", ":_a-b:_a-b:"};
  for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 100, 200}) {
    const std::string_view t = std::string_view(text).substr(0, len);
    for (const auto& part : parts) {
      for (size_t from = 0; from <= len + 1; ++from) {
        const size_t want = from > len ? std::string_view::npos : t.find(part, from);
        ASSERT_EQ(findFrom(t, part, from), want)
            << "part " << part << " from " << from << " in " << t;
      }
    }
  }
}

TEST(LineBreaks, EveryBreakInOrder) {
  std::string text;
  unsigned x = 11;
  for (size_t n = 0; n < 300; ++n) {
    x = x * 1103515245u + 12345u;
    text.push_back((x >> 16) % 7 == 0 ? '\n' : 'a');
  }
  for (size_t len : {0, 1, 63, 64, 65, 127, 128, 129, 300}) {
    const std::string_view t = std::string_view(text).substr(0, len);
    std::vector<size_t> want, got;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') want.push_back(i);
    }
    LineBreaks breaks(t);
    for (size_t i; (i = breaks.next()) != t.size();) got.push_back(i);
    EXPECT_EQ(got, want) << "length " << len;
    EXPECT_EQ(breaks.next(), t.size()) << "length " << len;
  }
}

TEST(AnyByteOfAt, AsksEachByteOfTheSetInOrderUntilOneHolds) {
  const std::string text = fiveByteText(":=ab\n", 100);
  const std::string_view t = text;
  for (std::string_view set : {":", ":=", "\"'`", "z"}) {
    for (size_t from : {0, 1, 15, 16, 17, 40}) {
      for (size_t to : {from, from + 1, from + 15, from + 16, from + 33, size_t{100}}) {
        // Every offset of a byte of the set is asked when at refuses them all.
        std::vector<size_t> want, got;
        for (size_t i = from; i < to; ++i) {
          if (inSet(t[i], set)) want.push_back(i);
        }
        EXPECT_FALSE(anyByteOfAt(t, from, to, set, [&](size_t i) {
          got.push_back(i);
          return false;
        }));
        EXPECT_EQ(got, want) << "set " << set << " in [" << from << ", " << to << ")";
        // And the first that holds ends the search.
        const auto third = std::find_if(want.begin(), want.end(), [](size_t i) { return i % 3 == 0; });
        got.clear();
        EXPECT_EQ(anyByteOfAt(t, from, to, set,
                              [&](size_t i) {
                                got.push_back(i);
                                return i % 3 == 0;
                              }),
                  third != want.end());
        EXPECT_EQ(got, std::vector<size_t>(want.begin(), third == want.end() ? third : third + 1));
      }
    }
  }
}

TEST(Marks, FindAndCut) {
  EXPECT_EQ(findMarks("x [REDACTED: secret-value] y"), (std::vector<range>{{2, 26}}));
  EXPECT_TRUE(findMarks("[REDACTED: password]").empty());
  EXPECT_TRUE(findMarks("[REDACTED: ]").empty());
  EXPECT_TRUE(findMarks("[REDACTED: jwt").empty());
  EXPECT_EQ(findMarks("[REDACTED: [REDACTED: jwt]"), (std::vector<range>{{11, 26}}));
  EXPECT_TRUE(findMarks("[REDACTED: " + std::string(33, 'a') + "]").empty());
  EXPECT_EQ(withoutMarks("[REDACTED: jwt]"), "");
  EXPECT_EQ(withoutMarks("a[REDACTED: high-entropy]b[REDACTED: jwt]c"), "abc");
  EXPECT_EQ(withoutMarks("no marks"), "no marks");
  EXPECT_TRUE(isMark("[REDACTED: too-large-to-scrub]"));
  EXPECT_FALSE(isMark("[REDACTED: jwt] "));
}

TEST(Marks, KnownKinds) {
  const auto& k = knownKinds();
  ASSERT_EQ(k.size(), 28u);
  EXPECT_EQ(k[0], "private-key");
  EXPECT_EQ(k[3], "secret-value");
  EXPECT_EQ(k[18], "known-secret");
  EXPECT_EQ(k[27], "too-large-to-scrub");
  EXPECT_EQ(internKind("jwt"), "jwt");
  EXPECT_TRUE(internKind("password").empty());
}

}  // namespace
}  // namespace quillmoor::scrub
