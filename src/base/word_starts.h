// A filter that tells, 64 bytes at a time, where in a text one of a fixed set
// of short words may begin, judged by the words' first three bytes. Scanners
// that look words up in a table byte by byte spend most of their time on
// places where nothing begins; this one lets them read only the places it
// names. It may name a place where no word begins, never leave out one where
// one does, so the caller still tests each place it is given.
//
//   static const base::WordStarts starts({{"token", true}, {"://", false}});
//   starts.each(text, 0, text.size(), [&](size_t i) { ...test text at i... });
//
// A word of one byte is found exactly, from a set of bytes. Longer words are
// found the way a nibble-lookup multi-literal matcher finds them: each is put
// in one of sixteen groups, and for each of the first three places of a word
// and each half of a byte a table says which groups may hold a byte with that
// half there. A place is named when one group accepts all six halves.
// Built once, it never changes, so it may serve several threads at once.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmoor::base {

class WordStarts {
 public:
  struct Word {
    std::string_view text;  // at least one byte; only the first three count
    bool anyCase = false;   // ASCII letters match in either case
  };

  explicit WordStarts(const std::vector<Word>& words);

  // Calls at(i), in increasing order, for every i in [from, to) where one of
  // the words may begin in text. A word may run past to (but not past the
  // text's end); bytes past the text's end are taken to match anything.
  template <class F>
  void each(std::string_view text, size_t from, size_t to, F&& at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    if (to > n) to = n;
    size_t i = from;
    // A block reads the two bytes after its last place as well.
    for (; i < to && n - i >= kBlock + 2; i += kBlock) {
      uint64_t m = block_(*this, p + i);
      if (to - i < kBlock) m &= (uint64_t{1} << (to - i)) - 1;
      for (; m != 0; m &= m - 1) at(i + static_cast<size_t>(std::countr_zero(m)));
    }
    for (; i < to; ++i) {
      if (mayStart(p, i, n)) at(i);
    }
  }

  // Whether a word may begin at p[i] of a text of n bytes, read byte by byte:
  // the same answer each names.
  bool mayStart(const unsigned char* p, size_t i, size_t n) const {
    uint32_t g = byByte_[0][p[i]];
    if (i + 1 < n) g &= byByte_[1][p[i + 1]];
    if (i + 2 < n) g &= byByte_[2][p[i + 2]];
    return g != 0;
  }

  static constexpr size_t kBlock = 64;
  static constexpr size_t kGroups = 16;
  using Tables = std::array<std::array<uint8_t, 32>, 6>;

  // The ways a block is read: byte by byte, and 32 bytes at a time with the
  // AVX2 instructions of x86 processors that have them. Both give the same
  // answer.
  enum class Kernel { Bytes, AVX2 };
  static bool supported(Kernel k);
  static Kernel best();
  // The places of the block p[0, 64) as bits (bit k for p[k]), read from
  // p[0, 66) the given way, which the processor must support.
  uint64_t block(Kernel k, const unsigned char* p) const { return blockOf(k)(*this, p); }

 private:
  using BlockFn = uint64_t (*)(const WordStarts&, const unsigned char*);
  static BlockFn blockOf(Kernel k);
  static uint64_t byBytes(const WordStarts& w, const unsigned char* p);
  static uint64_t byAVX2(const WordStarts& w, const unsigned char* p);

  // By set of eight groups and place in a word (set * 3 + place), then by
  // half of a byte (duplicated in the upper 16 entries for the two lanes of a
  // 32-byte register): the groups whose words may hold a byte with that half
  // there.
  alignas(32) Tables low_{};
  alignas(32) Tables high_{};
  // The words of one byte by halves (twice over, for the two lanes): by a
  // byte's low half, which of the high halves 0-7 (singleLow_) and 8-15
  // (singleHigh_) are in.
  alignas(32) std::array<uint8_t, 32> singleLow_{};
  alignas(32) std::array<uint8_t, 32> singleHigh_{};
  // By place and byte: the groups (bits 0-15) that accept the byte there,
  // and bit 16 for a single byte at place 0 (set for every byte at 1 and 2).
  std::array<std::array<uint32_t, 256>, 3> byByte_{};
  BlockFn block_ = byBytes;
};

}  // namespace quillmoor::base
