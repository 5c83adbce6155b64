/*
 * Checks the word filter on random texts built partly from pieces of its own words. The block scan
 * must name exactly the places the byte-by-byte test names, and that test must accept each place
 * where a plain comparison finds a word. Places named without a word are no failure, since the
 * filter may give false ones. The vector kernel is also held against the byte kernel directly,
 * block by block.
 */
#include "base/word_starts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmoor::base {
namespace {

// The mix matters: one-byte words are kept in a bit set and longer ones in groups, and \xE2 and
// \xC5\xBF bring in bytes above 0x7F.
const std::vector<WordStarts::Word>& testWords() {
  static const std::vector<WordStarts::Word> words = {
      {"token", true}, {"pw", true},      {"secret", true}, {"://", false}, {"AKIA", false},
      {"eyJ", false},  {"SK", false},     {"map[", true},   {"7z", true},   {"\xC5\xBF", false},
      {"=", false},    {"\n", false},     {"\"", false},    {"q", true},    {"\xE2", false},
      {"<%", true},    {"-----B", false}, {"id_", true},    {"zip", true},  {"xh", true},
  };
  return words;
}

// Compares the whole word, not just the three bytes the filter looks at. Needs i <= text.size(),
// or the subtraction wraps round.
bool wordAt(std::string_view text, size_t i, const WordStarts::Word& w) {
  if (text.size() - i < w.text.size()) return false;
  for (size_t j = 0; j < w.text.size(); ++j) {
    auto a = static_cast<unsigned char>(text[i + j]), b = static_cast<unsigned char>(w.text[j]);
    if (w.anyCase && a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (w.anyCase && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// Texts of the words' pieces in either case, near misses and random bytes.
std::string randomText(std::mt19937& rng) {
  std::string s;
  // Lengths fall on both sides of the 66 bytes a block reads, so the block loop and the bytewise
  // tail both get work.
  const size_t want = rng() % 300;
  while (s.size() < want) {
    switch (rng() % 4) {
      case 0: {
        std::string w(testWords()[rng() % testWords().size()].text);
        // Keeps from one byte to the whole word; the cut ones are the near misses.
        w.resize(1 + rng() % w.size());
        for (char& c : w) {
          if (rng() % 2 && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
          else if (rng() % 2 && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        }
        s += w;
        break;
      }
      case 1:
        s += " the quick brown fox; ";
        break;
      default:
        s.push_back(static_cast<char>(rng()));
        break;
    }
  }
  return s;
}

TEST(WordStarts, NamesEveryPlaceAWordBeginsAndWhatTheByteTestNames) {
  const WordStarts starts(testWords());
  // A fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = randomText(rng);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const size_t from = n == 0 ? 0 : rng() % (n + 1);
    const size_t to = from + (n == from ? 0 : rng() % (n - from + 1));
    std::vector<size_t> named;
    starts.each(text, from, to, [&](size_t i) { named.push_back(i); });
    std::vector<size_t> byBytes;
    for (size_t i = from; i < to; ++i) {
      // Takes n, not to, as the limit: a word may begin before to and run past it.
      if (starts.mayStart(p, i, n)) byBytes.push_back(i);
      for (const WordStarts::Word& w : testWords()) {
        if (wordAt(text, i, w)) {
          EXPECT_TRUE(starts.mayStart(p, i, n)) << "word " << w.text << " at " << i;
        }
      }
    }
    ASSERT_EQ(named, byBytes) << "text of " << n << " bytes, [" << from << ", " << to << ")";
  }
}

TEST(WordStarts, VectorBlocksAgreeWithBytes) {
  using K = WordStarts::Kernel;
  if (!WordStarts::supported(K::AVX2)) GTEST_SKIP() << "this processor has no AVX2";
  const WordStarts starts(testWords());
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string block = randomText(rng);
    while (block.size() < WordStarts::kBlock + 2) block += randomText(rng);
    // Taken only after the block has stopped growing, as appending may move its bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(block.data());
    ASSERT_EQ(starts.block(K::AVX2, p), starts.block(K::Bytes, p)) << round;
  }
}

TEST(WordStarts, NamesNothingWithoutWords) {
  const WordStarts none({});
  bool any = false;
  // The text has 70 bytes: one block covers places 0 to 63 and the bytewise tail 64 to 69.
  none.each("any text at all, long enough to fill a whole block of sixty-four bytes", 0, 70,
            [&](size_t) { any = true; });
  EXPECT_FALSE(any);
}

}  // namespace
}  // namespace quillmoor::base
