// The substring search every detector asks (findFrom in ascii.h).
#include <array>
#include <bit>
#include <cstring>

#include "base/cpu.h"
#include "scrub/ascii.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_SCRUB_FIND_X86 1
#endif

namespace quillmoor::scrub {
namespace {

// How often a byte stands in prose and code, roughly: higher is commoner.
constexpr int byteCommonness(unsigned char c) {
  if (c == ' ' || c == 'e' || c == 't' || c == 'a' || c == 'o' || c == 'i' || c == 'n' ||
      c == 's' || c == 'r' || c == 'h' || c == 'l' || c == 'd')
    return 10;
  if (c == '.' || c == ',' || c == '\n') return 8;
  if (c == 'k' || c == 'q' || c == 'z' || c == 'x' || c == 'j' || c == 'v' || c == 'w' || c == 'y')
    return 2;
  if (isLower(c)) return 5;
  if (isUpper(c) || isDigit(c) || c == '_') return 3;
  return 1;
}

// byteCommonness of every byte, worked out once: a part's bytes are ranked at
// every search.
constexpr std::array<uint8_t, 256> kCommonness = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = static_cast<uint8_t>(byteCommonness(static_cast<unsigned char>(c)));
  return t;
}();

uint8_t commonness(char c) { return kCommonness[static_cast<unsigned char>(c)]; }

// The first q in [p, last] with q[0] == a and q[d] == b, or null; q + d lies
// inside the text for every q in the range.
using PairScan = const char* (*)(const char* p, const char* last, char a, ptrdiff_t d, char b);

const char* pairByMemchr(const char* p, const char* last, char a, ptrdiff_t d, char b) {
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, a, static_cast<size_t>(last - p) + 1));
    if (p == nullptr || p[d] == b) return p;
    ++p;
  }
  return nullptr;
}

#ifdef QM_SCRUB_FIND_X86
// Where q[k] is a and q[k + d] is b, for k in [0, 32): 0xFF in place k.
__attribute__((target("avx2"))) inline __m256i pairsAt(const char* q, ptrdiff_t d, __m256i a,
                                                       __m256i b) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + d));
  return _mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b));
}

// 32 places a step, both bytes compared at once: the step stops only where
// the pair stands, not at each of the first byte's places.
__attribute__((target("avx2"))) const char* pairByAVX2(const char* p, const char* last, char a,
                                                       ptrdiff_t d, char b) {
  const __m256i va = _mm256_set1_epi8(a), vb = _mm256_set1_epi8(b);
  // Two steps tested together: most blocks hold no pair.
  for (; last - p >= 63; p += 64) {
    const __m256i lo = pairsAt(p, d, va, vb), hi = pairsAt(p + 32, d, va, vb);
    const __m256i any = _mm256_or_si256(lo, hi);
    if (_mm256_testz_si256(any, any)) continue;
    const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(lo));
    if (m != 0) return p + std::countr_zero(m);
    return p + 32 + std::countr_zero(static_cast<uint32_t>(_mm256_movemask_epi8(hi)));
  }
  for (; last - p >= 31; p += 32) {
    const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(pairsAt(p, d, va, vb)));
    if (m != 0) return p + std::countr_zero(m);
  }
  for (; p <= last; ++p) {
    if (*p == a && p[d] == b) return p;
  }
  return nullptr;
}
#endif

PairScan bestPairScan() {
#ifdef QM_SCRUB_FIND_X86
  if (base::CpuHasAVX2()) return pairByAVX2;
#endif
  return pairByMemchr;
}

}  // namespace

size_t findFrom(std::string_view s, std::string_view part, size_t from) {
  if (from > s.size() || part.size() > s.size() - from) return std::string_view::npos;
  if (part.empty()) return from;
  const char* const base = s.data();
  if (part.size() == 1) {
    const void* q = std::memchr(base + from, part[0], s.size() - from);
    return q == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(q) - base);
  }
  // The part's least common byte (k) and the least common of the others (k2).
  size_t k = 0;
  for (size_t i = 1; i < part.size(); ++i) {
    if (commonness(part[i]) < commonness(part[k])) k = i;
  }
  size_t k2 = k == 0 ? 1 : 0;
  for (size_t i = 0; i < part.size(); ++i) {
    if (i != k && commonness(part[i]) < commonness(part[k2])) k2 = i;
  }
  static const PairScan scan = bestPairScan();
  const ptrdiff_t d = static_cast<ptrdiff_t>(k2) - static_cast<ptrdiff_t>(k);
  const char* p = base + from + k;
  const char* const last = base + s.size() - part.size() + k;  // the last place of part[k]
  while (p <= last) {
    p = scan(p, last, part[k], d, part[k2]);
    if (p == nullptr) return std::string_view::npos;
    const char* const at = p - k;
    if (std::memcmp(at, part.data(), part.size()) == 0) return static_cast<size_t>(at - base);
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace quillmoor::scrub
