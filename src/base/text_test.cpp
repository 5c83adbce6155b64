/*
 * Compares the text helpers with fixed expected strings, byte for byte, mostly as tables of rows
 * that one loop walks. Times are also run both ways, formatted and parsed back, and taken to the
 * system clock and returned, with the far ends of its range included. The clock test changes the
 * process-wide TZ variable and puts it back before it ends, so code in other threads must not rely
 * on local time while it runs.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quillmoor::base {
namespace {

// Shared by the quoting, rejected-time and path tables; the tests that need more columns declare
// their own struct.
struct Case {
  // A string and not a char pointer, so that an input built with an explicit length keeps its NUL
  // bytes.
  std::string in;
  std::string want;
};

// The rows sit on the edges of what is printable. U+3000 is a space and yet escaped, while the
// combining accent after the e stays as it is. F4 8F BF BF is U+10FFFF, the last code point, and
// gets the eight-digit form; F4 90 80 80 lies past it, so each of its four bytes is written as a
// bad one.
TEST(QuoteTest, MatchesPercentQ) {
  const Case cases[] = {
      {"", "\"\""},
      {"hello", "\"hello\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\x07\x08\x0c\n\x0d\x09\x0b", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},  // a space, but not the plain one
      {"\xc2\xad", "\"\\u00ad\""},  // soft hyphen, a format character
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is three bad bytes
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xe3\x80\x80", "\"\\u3000\""},
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"\xcd\xb8", "\"\\u0378\""},  // unassigned
      {"\xc2\x85", "\"\\u0085\""},
      {"'", "\"'\""},
      {"\x80\x80", "\"\\x80\\x80\""},
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The offset changes how a moment is written, not which moment it is: 1700000000 is 22:13:20 in
// UTC, and with -19800 seconds (five and a half hours) it reads 16:43:20-05:30.
TEST(TimeTest, FormatsRFC3339WithFraction) {
  struct TimeCase {
    int64_t sec;
    int32_t nsec;
    int32_t off;
    std::string want;
  };
  // The fraction counts forward from the second even before 1970, so -1 with 999999999 is one
  // nanosecond short of the epoch. 500 ns keeps its leading zeros and comes out as .0000005.
  const TimeCase cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 123456789, 0, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 120000000, 3600, "2023-11-14T23:13:20.12+01:00"},
      {1700000000, 0, -19800, "2023-11-14T16:43:20-05:30"},
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {253402300799, 1, 0, "9999-12-31T23:59:59.000000001Z"},
      {951782400, 500, 0, "2000-02-29T00:00:00.0000005Z"},
      {1700000000, 100000000, 19800, "2023-11-15T03:43:20.1+05:30"},
  };
  for (const auto& c : cases) {
    Time t{c.sec, c.nsec, c.off};
    EXPECT_EQ(FormatRFC3339(t), c.want);
    auto back = ParseRFC3339(c.want);
    // Stops the test here on a failed parse, because the next lines read the value.
    ASSERT_TRUE(back.has_value()) << c.want << ": " << back.error().Text();
    EXPECT_EQ(*back, t) << c.want;
    // Equality of two times ignores the offset, so it needs its own check.
    EXPECT_EQ(back->offset_sec, c.off) << c.want;
  }
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
  // Rounding would carry this fraction into second 21.
  EXPECT_EQ(FormatRFC3339Seconds(Time{1700000000, 999999999, 3600}), "2023-11-14T23:13:20+01:00");
}

TEST(TimeTest, ParsesAndRejectsAsBefore) {
  struct Ok {
    std::string in;
    int64_t sec;
    int32_t nsec;
    int32_t off;
  };
  // With +01:00 the same clock reading is an hour earlier in UTC, 1700000000 - 3600 = 1699996400.
  // A comma may stand for the point, and a tenth fraction digit is accepted without changing the
  // nanoseconds.
  const Ok oks[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0, 0},
      {"2023-11-14T22:13:20.5+01:00", 1699996400, 500000000, 3600},
      {"2023-11-14T22:13:20,5Z", 1700000000, 500000000, 0},
      {"2023-11-14T22:13:20.1234567891Z", 1700000000, 123456789, 0},
      {"2024-02-29T22:13:20Z", 1709244800, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
  };
  for (const auto& c : oks) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->unix_sec, c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
    EXPECT_EQ(t->offset_sec, c.off) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());

  // Text that does not fit the layout is reported with the rest of the input and the layout
  // element expected there; a field outside its range gets the shorter message. A point with no
  // digit after it is no fraction, so the zone is looked for at ".Z".
  const Case bad[] = {
      {"2023-11-14 22:13:20Z",
       "parsing time \"2023-11-14 22:13:20Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\" 22:13:20Z\" as \"T\""},
      {"2023-11-14T22:13:20",
       "parsing time \"2023-11-14T22:13:20\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" "
       "as \"Z07:00\""},
      {"2023-13-14T22:13:20Z", "parsing time \"2023-13-14T22:13:20Z\": month out of range"},
      {"2023-02-29T22:13:20Z", "parsing time \"2023-02-29T22:13:20Z\": day out of range"},
      {"2023-11-14T24:00:00Z", "parsing time \"2023-11-14T24:00:00Z\": hour out of range"},
      {"2023-11-14T22:13:20Zx", "parsing time \"2023-11-14T22:13:20Zx\": extra text: \"x\""},
      {"2023-11-14T22:13:20.Z",
       "parsing time \"2023-11-14T22:13:20.Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\".Z\" as \"Z07:00\""},
      {"2023-11-14t22:13:20z",
       "parsing time \"2023-11-14t22:13:20z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"t22:13:20z\" as \"T\""},
  };
  for (const auto& c : bad) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Text(), c.want);
  }
  // For these two only the failure is checked, not its message.
  EXPECT_FALSE(ParseRFC3339("2023-11-14T22:13:20+24:00").has_value());
  EXPECT_FALSE(ParseRFC3339("").has_value());
}

TEST(TimeTest, ConvertsFromAndToTheSystemClock) {
  using std::chrono::system_clock;
  // Needs a clock that ticks in nanoseconds: a coarser tick could lose part of the 120, and the
  // bounds further down are built from nanoseconds without a cast.
  auto tp = system_clock::time_point(std::chrono::seconds(1700000000)) +
            std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(120));
  Time u = Time::FromSysUTC(tp);
  EXPECT_EQ(FormatRFC3339(u), "2023-11-14T22:13:20.00000012Z");
  EXPECT_EQ(u.ToSys(), tp);

  // Before 1970 the second is floored, so the fraction stays positive.
  Time before = Time::FromSysUTC(system_clock::time_point(std::chrono::milliseconds(-1)));
  // -1 ms is held as second -1 plus 999 ms.
  EXPECT_EQ(FormatRFC3339(before), "1969-12-31T23:59:59.999Z");

  // Times far from 1970 are held 146 years off, as file times are: the zero
  // time and a transcript's year 0026 on one side, the year 9999 on the other;
  // each converts back and is told apart from now without overflowing.
  const auto earliest = system_clock::time_point(std::chrono::nanoseconds(-Time::kClockBoundNanos));
  const auto latest = system_clock::time_point(std::chrono::nanoseconds(Time::kClockBoundNanos));
  EXPECT_EQ(Time{}.ToSys(), earliest);
  EXPECT_EQ(ParseRFC3339("0026-03-01T00:00:00Z")->ToSys(), earliest);
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z")->ToSys(), latest);
  // The clock's own minimum is -2^63 ns, and subtracting that from a present-day time would not
  // fit in 64 bits. ToSys brings it in to -2^62 first. The difference itself is thrown away;
  // computing it without overflow is the point.
  for (auto far : {earliest, latest, system_clock::time_point::min(), system_clock::time_point::max()}) {
    Time back = Time::FromSysUTC(far);
    EXPECT_EQ(back.ToSys() <= latest, true);
    (void)(system_clock::now() - back.ToSys());
  }
  // FromSysUTC does not apply the bound: -9223372036.854775808 s is floored to second -9223372037
  // with 145224192 ns.
  EXPECT_EQ(FormatRFC3339(Time::FromSysUTC(system_clock::time_point::min())),
            "1677-09-21T00:12:43.145224192Z");

  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; after that, old is only
  // compared with null.
  std::string saved = old != nullptr ? old : "";
  // POSIX zone strings count westward, so -5:30 here means five and a half hours ahead of UTC,
  // +19800 seconds.
  setenv("TZ", "IST-5:30", 1);
  tzset();
  Time local = Time::FromSys(tp);
  EXPECT_EQ(local.offset_sec, 19800);
  EXPECT_EQ(local, u);
  EXPECT_EQ(FormatRFC3339(local), "2023-11-15T03:43:20.00000012+05:30");
  EXPECT_EQ(FormatRFC3339(local.UTC()), "2023-11-14T22:13:20.00000012Z");
  // An empty TZ is not the same as an unset one, so a variable that was absent is removed again.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library take up the restored zone for whatever runs next.
  tzset();
}

// Below a second the text uses one unit with a decimal fraction; from a second up it uses hours,
// minutes and seconds, and keeps the zero parts after the largest, as in 2h0m0s. INT64_MIN has no
// positive counterpart in 64 bits, so negating it before formatting would overflow; its last digit
// is 8 where INT64_MAX has 7.
TEST(DurationTest, MatchesDurationString) {
  struct DurCase {
    int64_t ns;
    std::string want;
  };
  const DurCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xc2\xb5s"},
      {1500, "1.5\xc2\xb5s"},
      {1001001, "1.001001ms"},
      {150000000, "150ms"},
      {1500000000, "1.5s"},
      {30000000000, "30s"},
      {60000000000, "1m0s"},
      {90000000000, "1m30s"},
      {600000000000, "10m0s"},
      {7200000000000, "2h0m0s"},
      {-30000000000, "-30s"},
      {3723004005006, "1h2m3.004005006s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {-1500, "-1.5\xc2\xb5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
  }
}

TEST(ListTest, FormatsLikePercentV) {
  EXPECT_EQ(FormatIntLists({{120, 40}, {80, 24}}), "[[120 40] [80 24]]");
  EXPECT_EQ(FormatIntLists({}), "[]");
  EXPECT_EQ(FormatIntLists({{}, {-1}}), "[[] [-1]]");
  EXPECT_EQ(FormatStrings({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatStrings({}), "[]");
  // Elements are neither quoted nor escaped, so an empty first one shows as a leading space and
  // the list cannot be split back reliably.
  EXPECT_EQ(FormatStrings({"", "x y"}), "[ x y]");
}

// A ".." that would climb above the root is dropped, but in a relative path it is kept: in
// "a/../.." the first cancels a and the second remains. A path that cancels out entirely becomes
// ".".
TEST(CleanPathTest, CleansLexically) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/../c", "a/c"},
      {"//a/./b/../c/", "/a/c"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"a//b", "a/b"},
      {"./a/", "a"},
      {"/a/b/", "/a/b"},
      {"abc/./../def", "def"},
      {"a/b/c/../../..", "."},
      {"/..", "/"},
      {"..", ".."},
      {"a/..", "."},
      {"/a/./c/../b", "/a/b"},
      {"/a/B", "/a/B"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Both forms escape byte by byte, so one accented letter gives two escapes. A path segment leaves
// & = + : @ $ alone but escapes the slash, which would otherwise start a new segment.
TEST(EscapeTest, QueryAndPathSegments) {
  struct EscCase {
    std::string in;
    std::string query;
    std::string path;
  };
  const EscCase cases[] = {
      {"", "", ""},
      {"a b", "a+b", "a%20b"},
      {"a+b&c=d/e?f", "a%2Bb%26c%3Dd%2Fe%3Ff", "a+b&c=d%2Fe%3Ff"},
      {"x;y,z:@$", "x%3By%2Cz%3A%40%24", "x%3By%2Cz:@$"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"-_.~", "-_.~", "-_.~"},
      {"100%", "100%25", "100%25"},
      {std::string("a\0", 2), "a%00", "a%00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

TEST(HelpersTest, TrimAndFieldsUseUnicodeSpace) {
  struct TrimCase {
    std::string in;
    std::string trimmed;
    size_t fields;
  };
  const TrimCase cases[] = {
      {"  a b  ", "a b", 2},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x", 1},
      {"\xff ", "\xff", 1},  // a bad byte is not space
      {" \x85"
       "a\x85 ",
       "\x85"
       "a\x85",
       1},  // nor is a lone 0x85 byte, unlike U+0085
      {"\t\n", "", 0},
      {"a\xe2\x80\x8b"
       "b",
       "a\xe2\x80\x8b"
       "b",
       1},  // zero-width space is not white space
      {"\xc2\x85x\xc2\x85", "x", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(Fields(c.in).size(), c.fields) << c.in;
  }
  EXPECT_EQ(Fields(" a\u3000b\tc "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HelpersTest, SplitJoinAndCase) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  // Splitting empty text gives one empty piece, not an empty list.
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a--b", "--"), (V{"a", "b"}));
  // An empty separator splits into runes, with a bad byte as a piece of its own.
  EXPECT_EQ(Split("a\xc3\xa9\xff", ""), (V{"a", "\xc3\xa9", "\xff"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(ToLowerASCII("AbC\xc3\x89"), "abc\xc3\x89");
  EXPECT_TRUE(HasPrefix("prefix", "pre"));
  // A suffix longer than the text must give false without reading before its start.
  EXPECT_FALSE(HasSuffix("x", "xx"));
}

}  // namespace
}  // namespace quillmoor::base
