/*
 * Pins down which parts of a text count as random and which stay as names, paths, hosts or hashes.
 * One table test and one randomised test go through the two span finders. The rest call the
 * judgements beneath them, from entropy and randomRun to the name, identifier and path tests, at
 * inputs chosen on either side of a limit.
 */
#include <gtest/gtest.h>

#include <random>

#include "scrub/detect.h"
#include "scrub/test_util.h"

namespace quillmoor::scrub {
namespace {

struct RunCase {
  std::string text;
  std::vector<std::string> want;  // the marked parts, in order
};

TEST(EntropySpans, MarksRandomPartsOnly) {
  // 24 distinct bytes, exactly kMinRun, so cutting one byte off drops it below the limit. Its
  // letters and single digits alternate, which gives more than the three digit runs identPart
  // allows.
  const std::string key24 = "aB3dE5fG7hJ9kL1mN2pQ4rS6";
  const std::vector<RunCase> cases = {
      // Hex of one case below 64 digits lacks the other case.
      {"commit 3f786850e387550fdab836ed7e6dc881de23001b done", {}},
      {"md5 9e107d9d372bb6826bd81d3542a419d6", {}},
      {std::string(64, 'a') + std::string(0, ' '), {std::string(64, 'a')}},
      {"sha " + std::string(32, 'A') + std::string(32, '0'),
       {std::string(32, 'A') + std::string(32, '0')}},
      {"id 123e4567-e89b-12d3-a456-426614174000 ok", {}},
      {"short " + key24.substr(0, 23) + " end", {}},
      {"key " + key24 + " end", {key24}},
      {"Aa1Aa1Aa1Aa1Aa1Aa1Aa1Aa1", {}},
      {"getHTTPResponseHeaderValueForRequest2()", {}},
      {"build_cache_key_for_release_2024 target", {}},
      {"/usr/local/lib/python3/site-packages/" + key24 + "/x.py", {key24}},
      {"~/projects/quillmoor/src/scrub/detect.h", {}},
      {"https://example.com/files/" + key24 + "?sig=Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2",
       {key24, "Zx9Yw8Vu7Ts6Rq5Po4Nm3Lk2"}},
      {"https://very-long-service-name.example.internal.com", {}},
      {"https://" + key24 + ".example.com", {}},
      {"API_TOKEN=" + key24 + "tU", {key24 + "tU"}},
      {"service.region.internal.cluster.example.com", {}},
      {"\"" + key24 + "\"", {key24}},
      {"caf\u00e9" + key24, {key24}},
      {"C:\\Users\\dev\\" + key24 + "\\file.txt", {key24}},
      // Runs found at the text's ends and between runs one byte too short.
      {key24, {key24}},
      {"x " + key24, {key24}},
      {key24 + " x", {key24}},
      {std::string(23, 'q') + "," + key24 + "," + std::string(23, 'q'), {key24}},
      {"ab " + key24 + ";" + key24.substr(1), {key24}},
      {key24 + "," + key24, {key24, key24}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(covered(c.text, entropySpans(c.text)), c.want) << c.text;
  }
}

// "=", "/" and ":" are run bytes, so they join neighbouring pieces into one run that is split only
// later, while the space, newline, comma and brackets end a run.
TEST(EntropySpansNear, TheRunsThatTouchTheStretches) {
  // Random texts of keys, words and separators, with random stretches: the
  // runs read are exactly those that reach into a stretch or end next to it.
  const std::vector<std::string> bits = {"aB3dE5fG7hJ9kL1mN2pQ4rS6",
                                         "Zx9Yw8Vu7Ts6",
                                         "word",
                                         "=",
                                         " ",
                                         "\n",
                                         "/",
                                         ":",
                                         ",",
                                         "[REDACTED: x]",
                                         "-tail"};
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int k = rng() % 24; k > 0; --k) text += bits[rng() % bits.size()];
    std::vector<range> near;
    for (size_t at = 0; at < text.size();) {
      // b may equal a, so empty stretches are tried too; they still pull in a run they touch.
      const size_t a = at + rng() % 40, b = a + rng() % 6;
      if (b > text.size()) break;
      near.push_back(range{a, b});
      // Keeps the stretches ascending and apart, the order entropySpansNear relies on when it
      // merges neighbours.
      at = b + 1;
    }
    // Must accept the same bytes as kRunByte in entropy.cpp, or the expected runs end in other
    // places.
    const auto runByte = [&](size_t i) {
      const char c = text[i];
      return c > ' ' && c < 0x7f &&
             std::string_view("\"'<>(){}[],;`|").find(c) == std::string_view::npos;
    };
    std::vector<range> want;
    for (const range& r : entropySpans(text)) {
      // A span may be just a piece of its run: in "word=" plus a key, a stretch on "word" must
      // still bring the key, so the span is widened to the whole run before comparing.
      size_t rs = r.start, re = r.end;
      while (rs > 0 && runByte(rs - 1)) --rs;
      while (re < text.size() && runByte(re)) ++re;
      for (const range& n : near) {
        // Both bounds are inclusive, so a stretch that merely ends where the run starts, or starts
        // where it ends, counts.
        if (rs <= n.end && n.start <= re) {
          want.push_back(r);
          // One entry per span, however many stretches touch its run.
          break;
        }
      }
    }
    EXPECT_EQ(entropySpansNear(text, near), want) << text;
  }
}

TEST(RandomRun, Limits) {
  // 24 distinct bytes: entropy log2(24) > 4.0.
  EXPECT_TRUE(randomRun("aB3dE5fG7hJ9kL1mN2pQ4rS6"));
  EXPECT_FALSE(randomRun("aB3dE5fG7hJ9kL1mN2pQ4rS"));  // 23 bytes
  // Sixteen symbols twice: exactly 4.0 bits, below the 4.2 asked from 32 on.
  const std::string four = "A1b2C3d4E5f6G7h8A1b2C3d4E5f6G7h8";
  EXPECT_DOUBLE_EQ(entropy(four), 4.0);
  EXPECT_FALSE(randomRun(four));
  // Eight symbols twice and eight once in 24 bytes: just under 4.0.
  const std::string under = "A1b2C3d4A1b2C3d4E5f6G7h8";
  // log2(24) is about 4.585; the eight doubled symbols take off 16 / 24, leaving about 3.918.
  EXPECT_LT(entropy(under), 4.0);
  EXPECT_FALSE(randomRun(under));
  EXPECT_FALSE(randomRun(std::string(63, 'f')));
  // Entropy is 0 here: 64 hex digits are accepted before the letter classes and entropy are looked
  // at.
  EXPECT_TRUE(randomRun(std::string(64, 'f')));
  EXPECT_FALSE(randomRun("abcdefghijklmnopqrstuvwxyz0123"));  // no upper case
  EXPECT_DOUBLE_EQ(entropy("aabb"), 1.0);
  EXPECT_DOUBLE_EQ(entropy(""), 0.0);
}

TEST(Names, WordsAndIdentifiers) {
  for (std::string_view w : {"foo", "Foo", "FooBar", "fooBar", "fooBarBAZ", "FOO", "foo123", "123",
                             "parseJSONResponse"}) {
    EXPECT_TRUE(isNameWord(w)) << w;
  }
  // None has the eight letters acronymWord needs, so that fallback cannot rescue them.
  for (std::string_view w : {"aB", "fooBAR", "f1oo", "FOObar", "xY3z"}) {
    EXPECT_FALSE(isNameWord(w)) << w;
  }
  // Splits as "parse", "JSONR", "esponse": three parts, and 7 * 3 = 21 is within 2 * 17 = 34.
  EXPECT_TRUE(acronymWord("parseJSONResponse"));
  EXPECT_TRUE(acronymWord("getHTTPResponseHeader"));
  EXPECT_FALSE(acronymWord("aHTTPResponse"));    // a lone lower-case start
  EXPECT_FALSE(acronymWord("getHttpResponse"));  // no acronym
  EXPECT_FALSE(acronymWord("abcXYZ"));           // shorter than 8
  EXPECT_TRUE(nameLike("my-service_name.v2"));
  EXPECT_TRUE(identLike("user42.name@host:808/path"));
  EXPECT_FALSE(identLike("v1234"));     // a run of 4 digits
  EXPECT_FALSE(identLike("a1b2c3d4"));  // 4 digit runs
  EXPECT_TRUE(pathLike("/etc/ssl/private/key.pem"));
  EXPECT_TRUE(pathLike("./build/out"));
  EXPECT_TRUE(pathLike("..\\build\\out"));
  // No root or dot prefix here; "marks.cpp" matches the host pattern, which already settles it.
  EXPECT_TRUE(pathLike("src/scrub/marks.cpp"));
  EXPECT_FALSE(pathLike("noslash"));
  // The root makes the whole text a path, so the key inside is not judged; entropySpans would
  // still find it through pathSpans.
  EXPECT_FALSE(looksRandom("/usr/share/aB3dE5fG7hJ9kL1mN2pQ4rS6"));
}

}  // namespace
}  // namespace quillmoor::scrub
