#include "base/word_starts.h"

#include <bit>
#include <limits>

#include "base/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_WORD_STARTS_X86 1
#endif

namespace quillmoor::base {
namespace {

// The halves of the bytes a group of words may hold at each of the first
// three places, as bit sets over the 16 values of a half.
struct Halves {
  std::array<uint16_t, 3> low{}, high{};

  // How many three-byte strings the group lets through: what a false place
  // costs, taken as if every string were as likely.
  uint64_t reach() const {
    uint64_t r = 1;
    for (size_t k = 0; k < 3; ++k)
      r *= static_cast<uint64_t>(std::popcount(low[k])) *
           static_cast<uint64_t>(std::popcount(high[k]));
    return r;
  }
  Halves with(const Halves& o) const {
    Halves u;
    for (size_t k = 0; k < 3; ++k) {
      u.low[k] = low[k] | o.low[k];
      u.high[k] = high[k] | o.high[k];
    }
    return u;
  }
};

Halves halvesOf(const WordStarts::Word& w) {
  Halves h;
  for (size_t k = 0; k < 3; ++k) {
    if (k >= w.text.size()) {
      h.low[k] = h.high[k] = 0xFFFF;  // a shorter word lets any byte follow
      continue;
    }
    const auto c = static_cast<unsigned char>(w.text[k]);
    h.low[k] = static_cast<uint16_t>(1u << (c & 15));
    h.high[k] = static_cast<uint16_t>(1u << (c >> 4));
    // The two cases of a letter differ in the high half alone.
    const auto lower = static_cast<unsigned char>(c | 0x20);
    if (w.anyCase && lower >= 'a' && lower <= 'z')
      h.high[k] |= static_cast<uint16_t>(1u << ((c ^ 0x20) >> 4));
  }
  return h;
}

}  // namespace

WordStarts::WordStarts(const std::vector<Word>& words) {
  // Words are grouped by joining, again and again, the two groups whose
  // union lets through the fewest strings neither let through before, until
  // sixteen are left: words alike in their first bytes end up together.
  std::vector<Halves> sets;
  std::array<uint64_t, 4> single{};  // the words of one byte, as 256 bits
  for (const Word& w : words) {
    if (w.text.size() != 1) {
      if (!w.text.empty()) sets.push_back(halvesOf(w));
      continue;
    }
    const auto c = static_cast<unsigned char>(w.text[0]);
    const auto lower = static_cast<unsigned char>(c | 0x20);
    for (unsigned char v : {c, static_cast<unsigned char>(
                                   w.anyCase && lower >= 'a' && lower <= 'z' ? c ^ 0x20 : c)}) {
      single[v >> 6] |= uint64_t{1} << (v & 63);
      auto& t = v < 0x80 ? singleLow_ : singleHigh_;
      t[v & 15] |= static_cast<uint8_t>(1u << ((v >> 4) & 7));
      t[(v & 15) + 16] = t[v & 15];
    }
  }
  std::vector<uint64_t> reach;
  for (const Halves& h : sets) reach.push_back(h.reach());
  while (sets.size() > kGroups) {
    size_t ba = 0, bb = 1;
    // What joining two groups adds: less than nothing where they overlap.
    int64_t best = std::numeric_limits<int64_t>::max();
    uint64_t bestReach = 0;
    for (size_t a = 0; a < sets.size(); ++a) {
      for (size_t b = a + 1; b < sets.size(); ++b) {
        const uint64_t r = sets[a].with(sets[b]).reach();
        const int64_t grow = static_cast<int64_t>(r) - static_cast<int64_t>(reach[a] + reach[b]);
        if (grow < best) best = grow, bestReach = r, ba = a, bb = b;
      }
    }
    sets[ba] = sets[ba].with(sets[bb]);
    reach[ba] = bestReach;
    sets.erase(sets.begin() + static_cast<ptrdiff_t>(bb));
    reach.erase(reach.begin() + static_cast<ptrdiff_t>(bb));
  }
  for (size_t g = 0; g < sets.size(); ++g) {
    const auto bit = static_cast<uint8_t>(1u << (g % 8));
    for (size_t k = 0; k < 3; ++k) {
      auto& low = low_[g / 8 * 3 + k];
      auto& high = high_[g / 8 * 3 + k];
      for (unsigned v = 0; v < 16; ++v) {
        if ((sets[g].low[k] >> v) & 1) low[v] |= bit, low[v + 16] |= bit;
        if ((sets[g].high[k] >> v) & 1) high[v] |= bit, high[v + 16] |= bit;
      }
    }
  }
  // The byte-by-byte answer, read from the same tables: the groups of every
  // byte at every place, the single bytes as a seventeenth group that
  // accepts anything after its first byte.
  for (unsigned c = 0; c < 256; ++c) {
    for (size_t k = 0; k < 3; ++k) {
      const auto lo = c & 15, hi = c >> 4;
      byByte_[k][c] = (low_[k][lo] & high_[k][hi]) | (low_[3 + k][lo] & high_[3 + k][hi]) << 8 |
                      (k == 0 ? ((single[c >> 6] >> (c & 63)) & 1) << 16 : 1u << 16);
    }
  }
  block_ = blockOf(best());
}

WordStarts::Kernel WordStarts::best() {
  return supported(Kernel::AVX2) ? Kernel::AVX2 : Kernel::Bytes;
}

bool WordStarts::supported(Kernel k) {
  // A filter may be made before main: CpuHasAVX2 sets itself up.
  if (k == Kernel::AVX2) return CpuHasAVX2();
  return k == Kernel::Bytes;
}

WordStarts::BlockFn WordStarts::blockOf(Kernel k) {
#ifdef QM_WORD_STARTS_X86
  if (k == Kernel::AVX2) return byAVX2;
#endif
  (void)k;
  return byBytes;
}

uint64_t WordStarts::byBytes(const WordStarts& w, const unsigned char* p) {
  uint64_t m = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    if (w.mayStart(p, k, kBlock + 2)) m |= uint64_t{1} << k;
  }
  return m;
}

#ifdef QM_WORD_STARTS_X86
namespace {

__attribute__((target("avx2"))) inline __m256i table32(const std::array<uint8_t, 32>& t) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(t.data()));
}

// Narrows the groups of each of the bytes v (place k of a word) for both
// sets of eight groups, by looking up the halves of the bytes at once.
__attribute__((target("avx2"))) inline void place32(const WordStarts::Tables& low,
                                                    const WordStarts::Tables& high, size_t k,
                                                    __m256i v, __m256i& g0, __m256i& g1) {
  const __m256i half = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(v, half);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), half);
  g0 = _mm256_and_si256(g0, _mm256_and_si256(_mm256_shuffle_epi8(table32(low[k]), lo),
                                             _mm256_shuffle_epi8(table32(high[k]), hi)));
  g1 = _mm256_and_si256(g1, _mm256_and_si256(_mm256_shuffle_epi8(table32(low[3 + k]), lo),
                                             _mm256_shuffle_epi8(table32(high[3 + k]), hi)));
}

// One 32-byte step of the vector search: the places of q[0, 32) as bits. The
// single bytes are looked up by their low half, a shuffle giving 0 where its
// index has the top bit set, so that each of the two tables answers for its
// half of the bytes only.
__attribute__((target("avx2"))) uint32_t step32(const WordStarts::Tables& low,
                                                const WordStarts::Tables& high,
                                                const std::array<uint8_t, 32>& singleLow,
                                                const std::array<uint8_t, 32>& singleHigh,
                                                const unsigned char* q) {
  const __m256i half = _mm256_set1_epi8(0x0F);
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  __m256i g0 = _mm256_set1_epi8(-1), g1 = g0;
  place32(low, high, 0, first, g0, g1);
  place32(low, high, 1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 1)), g0, g1);
  place32(low, high, 2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2)), g0, g1);
  const __m256i bitOf =
      _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                       32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i in = _mm256_or_si256(
      _mm256_shuffle_epi8(table32(singleLow), first),
      _mm256_shuffle_epi8(table32(singleHigh), _mm256_xor_si256(first, _mm256_set1_epi8(-128))));
  const __m256i single = _mm256_and_si256(
      in, _mm256_shuffle_epi8(bitOf, _mm256_and_si256(_mm256_srli_epi16(first, 4), half)));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i none =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(g0, zero), _mm256_cmpeq_epi8(g1, zero)),
                       _mm256_cmpeq_epi8(single, zero));
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}

}  // namespace

__attribute__((target("avx2"))) uint64_t WordStarts::byAVX2(const WordStarts& w,
                                                            const unsigned char* p) {
  uint64_t m = 0;
  for (size_t k = 0; k < kBlock; k += 32)
    m |= uint64_t{step32(w.low_, w.high_, w.singleLow_, w.singleHigh_, p + k)} << k;
  return m;
}

#endif

}  // namespace quillmoor::base
