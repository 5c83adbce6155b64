#include "base/word_starts.h"

#include <bit>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_WORD_STARTS_AVX2 1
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
  for (const Word& w : words) {
    if (w.text.size() != 1) {
      if (!w.text.empty()) sets.push_back(halvesOf(w));
      continue;
    }
    const auto c = static_cast<unsigned char>(w.text[0]);
    const auto lower = static_cast<unsigned char>(c | 0x20);
    for (unsigned char v : {c, static_cast<unsigned char>(
                                   w.anyCase && lower >= 'a' && lower <= 'z' ? c ^ 0x20 : c)}) {
      single_[v >> 6] |= uint64_t{1} << (v & 63);
      auto& t = v < 0x80 ? singleLow_ : singleHigh_;
      t[v & 15] |= static_cast<uint8_t>(1u << ((v >> 4) & 7));
      t[(v & 15) + 16] = t[v & 15];
    }
  }
  while (sets.size() > kGroups) {
    size_t ba = 0, bb = 1;
    uint64_t best = std::numeric_limits<uint64_t>::max();
    for (size_t a = 0; a < sets.size(); ++a) {
      const uint64_t ra = sets[a].reach();
      for (size_t b = a + 1; b < sets.size(); ++b) {
        const uint64_t grow = sets[a].with(sets[b]).reach() - ra - sets[b].reach();
        if (grow < best) best = grow, ba = a, bb = b;
      }
    }
    sets[ba] = sets[ba].with(sets[bb]);
    sets.erase(sets.begin() + static_cast<ptrdiff_t>(bb));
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
#ifdef QM_WORD_STARTS_AVX2
  if (__builtin_cpu_supports("avx2")) block_ = byAVX2;
#endif
}

uint64_t WordStarts::blockByBytes(const unsigned char* p) const { return byBytes(*this, p); }

uint64_t WordStarts::byBytes(const WordStarts& w, const unsigned char* p) {
  uint64_t m = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    if (w.mayStart(p, k, kBlock + 2)) m |= uint64_t{1} << k;
  }
  return m;
}

#ifdef QM_WORD_STARTS_AVX2
namespace {

// The places of q[0, 32) as bits: each byte's halves looked up at once, for
// both sets of eight groups.
__attribute__((target("avx2"))) uint32_t places32(const WordStarts::Tables& low,
                                                  const WordStarts::Tables& high,
                                                  const unsigned char* q) {
  const __m256i half = _mm256_set1_epi8(0x0F);
  __m256i g0 = _mm256_set1_epi8(-1), g1 = g0;
  for (size_t k = 0; k < 3; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + k));
    const __m256i lo = _mm256_and_si256(v, half);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), half);
    auto in = [&](size_t t) __attribute__((target("avx2"))) {
      const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(low[t].data()));
      const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(high[t].data()));
      return _mm256_and_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi));
    };
    g0 = _mm256_and_si256(g0, in(k));
    g1 = _mm256_and_si256(g1, in(3 + k));
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i none = _mm256_and_si256(_mm256_cmpeq_epi8(g0, zero), _mm256_cmpeq_epi8(g1, zero));
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}

// The bytes of q[0, 32) in the set of single bytes, as bits. A shuffle gives
// 0 where its index has the top bit set, so each table answers for its half
// of the bytes only.
__attribute__((target("avx2"))) uint32_t singles32(const std::array<uint8_t, 32>& low,
                                                   const std::array<uint8_t, 32>& high,
                                                   const unsigned char* q) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  const __m256i bitOf =
      _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                       32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  const __m256i tl = _mm256_load_si256(reinterpret_cast<const __m256i*>(low.data()));
  const __m256i th = _mm256_load_si256(reinterpret_cast<const __m256i*>(high.data()));
  const __m256i in =
      _mm256_or_si256(_mm256_shuffle_epi8(tl, v),
                      _mm256_shuffle_epi8(th, _mm256_xor_si256(v, _mm256_set1_epi8(-128))));
  const __m256i hit = _mm256_and_si256(in, _mm256_shuffle_epi8(bitOf, hi));
  const __m256i none = _mm256_cmpeq_epi8(hit, _mm256_setzero_si256());
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(none));
}

}  // namespace

__attribute__((target("avx2"))) uint64_t WordStarts::byAVX2(const WordStarts& w,
                                                            const unsigned char* p) {
  auto at = [&w](const unsigned char* q) __attribute__((target("avx2"))) {
    return places32(w.low_, w.high_, q) | singles32(w.singleLow_, w.singleHigh_, q);
  };
  return at(p) | (uint64_t{at(p + 32)} << 32);
}
#else
uint64_t WordStarts::byAVX2(const WordStarts& w, const unsigned char* p) { return byBytes(w, p); }
#endif

}  // namespace quillmoor::base
