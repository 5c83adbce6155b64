// Byte tests and small text helpers of the scrubber. The detectors read ASCII
// classes only ("\s", "\d", "\w" are ASCII), so these never decode UTF-8.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillmoor::scrub {

// The byte classes below, one table load a test: the detectors ask them of
// every byte of every text, often several at once (letter or digit, hex).
namespace byteclass {
enum : uint8_t {
  kDigit = 1,
  kLower = 2,
  kUpper = 4,
  kHexLetter = 8,  // a-f, A-F
  kBlank = 16,     // space, tab
  kSpaceRE = 32,   // RE2's "\s": tab, LF, FF, CR and space
  kWhite = 64,     // the above and VT: ASCII white space as a trim takes it
};
inline constexpr std::array<uint8_t, 256> kTable = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned c = '0'; c <= '9'; ++c) t[c] |= kDigit;
  for (unsigned c = 'a'; c <= 'z'; ++c) t[c] |= kLower;
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] |= kUpper;
  for (unsigned c = 'a'; c <= 'f'; ++c) t[c] |= kHexLetter;
  for (unsigned c = 'A'; c <= 'F'; ++c) t[c] |= kHexLetter;
  for (unsigned char c : {' ', '\t'}) t[c] |= kBlank;
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] |= kSpaceRE;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] |= kWhite;
  return t;
}();
constexpr bool is(unsigned char c, uint8_t classes) { return (kTable[c] & classes) != 0; }
}  // namespace byteclass

constexpr bool isDigit(unsigned char c) { return byteclass::is(c, byteclass::kDigit); }
constexpr bool isLower(unsigned char c) { return byteclass::is(c, byteclass::kLower); }
constexpr bool isUpper(unsigned char c) { return byteclass::is(c, byteclass::kUpper); }
inline bool isAlpha(unsigned char c) {
  return byteclass::is(c, byteclass::kLower | byteclass::kUpper);
}
inline bool isAlnum(unsigned char c) {
  return byteclass::is(c, byteclass::kLower | byteclass::kUpper | byteclass::kDigit);
}
inline bool isHex(unsigned char c) {
  return byteclass::is(c, byteclass::kDigit | byteclass::kHexLetter);
}
inline bool isBlank(unsigned char c) { return byteclass::is(c, byteclass::kBlank); }
// RE2's "\s": tab, LF, FF, CR and space.
inline bool isSpaceRE(unsigned char c) { return byteclass::is(c, byteclass::kSpaceRE); }
// ASCII white space as a trim would take it (Go's unicode.IsSpace on ASCII).
inline bool isWhite(unsigned char c) { return byteclass::is(c, byteclass::kWhite); }
// By comparison rather than the table: loops over whole texts vectorise it.
inline unsigned char lowerByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// The offset of the first part in s at or after from, or npos. It looks for
// the part's two least common bytes together, 32 places at a time where the
// processor can, and compares the whole part only where both stand: a byte
// that is rare in prose (':', '-', '/') is common in code and logs, and a
// search stopping at each of them would cost more than the scan.
size_t findFrom(std::string_view s, std::string_view part, size_t from = 0);

// The line breaks (LF) of the 64 bytes at p, as bits: bit k for p[k].
inline uint64_t lineBreaksIn64(const char* p) {
  uint64_t m = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))} << (16 * k);
  }
#else
  for (size_t k = 0; k < 64; ++k) m |= uint64_t{p[k] == '\n'} << k;
#endif
  return m;
}

// The line breaks of a text, one at a time, read 64 bytes at a time: lines
// are short, and a search that stops at each of them costs more than
// reading the whole block.
class LineBreaks {
 public:
  explicit LineBreaks(std::string_view s) : s_(s) {}
  // The offset of the next line break, or the text's length when none is left.
  size_t next() {
    while (bits_ == 0) {
      if (block_ >= s_.size()) return s_.size();
      if (s_.size() - block_ >= 64) {
        bits_ = lineBreaksIn64(s_.data() + block_);
      } else {
        for (size_t k = block_; k < s_.size(); ++k)
          bits_ |= uint64_t{s_[k] == '\n'} << (k - block_);
      }
      at_ = block_;
      block_ += 64;
    }
    const size_t i = at_ + static_cast<size_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return i;
  }

 private:
  std::string_view s_;
  size_t block_ = 0;  // where the next block starts
  size_t at_ = 0;     // where the block of bits_ starts
  uint64_t bits_ = 0;
};

// The offset of the first blank (space or tab) of s at or after at, or
// s.size() when there is none. Read 16 bytes at a time where the processor
// can: the first word of every line is sought, and some run long.
inline size_t firstBlankFrom(std::string_view s, size_t at) {
  const char* const p = s.data();
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  for (; at + 16 <= s.size(); at += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const auto m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab))));
    if (m != 0) return at + static_cast<size_t>(std::countr_zero(m));
  }
#endif
  while (at < s.size() && p[at] != ' ' && p[at] != '\t') ++at;
  return at;
}

// The offset just past the last blank (space or tab) of s before at, or 0
// when there is none: where the word that ends at at starts. Read 16 bytes
// at a time where the processor can, as firstBlankFrom.
inline size_t wordStartBefore(std::string_view s, size_t at) {
  const char* const p = s.data();
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  for (; at >= 16; at -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at - 16));
    const auto m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab))));
    if (m != 0) return at - 16 + static_cast<size_t>(std::bit_width(m));
  }
#endif
  while (at > 0 && p[at - 1] != ' ' && p[at - 1] != '\t') --at;
  return at;
}

// Whether at(i) holds at some offset i in [from, to) of s whose byte is one
// of set, asked in increasing order until it does. Read 16 bytes at a time
// where the processor can: the stretches are mostly lines, where a library
// search for each byte of the set costs a call or more a line.
template <class At>
bool anyByteOfAt(std::string_view s, size_t from, size_t to, std::string_view set, At&& at) {
  const char* const p = s.data();
  if (to > s.size()) to = s.size();
  size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= to; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_setzero_si128();
    for (char c : set) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    for (auto m = static_cast<unsigned>(_mm_movemask_epi8(hit)); m != 0; m &= m - 1) {
      if (at(i + static_cast<size_t>(std::countr_zero(m)))) return true;
    }
  }
#endif
  for (; i < to; ++i) {
    for (char c : set) {
      if (p[i] == c) {
        if (at(i)) return true;
        break;
      }
    }
  }
  return false;
}

inline bool has(std::string_view s, std::string_view part) {
  return findFrom(s, part) != std::string_view::npos;
}
inline bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }

// Whether c is one of the few bytes of set. A plain loop: the sets are a
// handful of bytes, tested once a byte, where a library search costs a call.
inline bool inSet(char c, std::string_view set) {
  for (char x : set) {
    if (x == c) return true;
  }
  return false;
}

// s.find_first_of(set, from) and s.find_last_of(set), byte by byte with
// inSet: the library's forms call memchr over the set once for every byte of
// s, which costs more than the search on the short words the detectors read.
inline size_t firstOf(std::string_view s, std::string_view set, size_t from = 0) {
  for (size_t i = from; i < s.size(); ++i) {
    if (inSet(s[i], set)) return i;
  }
  return std::string_view::npos;
}
inline size_t lastOf(std::string_view s, std::string_view set) {
  for (size_t i = s.size(); i > 0; --i) {
    if (inSet(s[i - 1], set)) return i - 1;
  }
  return std::string_view::npos;
}

// The offset of the last byte of s before at that is not a blank (space or
// tab), or npos when there is none.
inline size_t lastNonBlankBefore(std::string_view s, size_t at) {
  while (at > 0 && isBlank(static_cast<unsigned char>(s[at - 1]))) --at;
  return at == 0 ? std::string_view::npos : at - 1;
}
// The start of the line that holds at (at most the text's length), and the
// end of that line: its line break, or the text's end.
// By memrchr and memchr: lines run long, and both are asked often.
inline size_t lineStartOf(std::string_view s, size_t at) {
  const void* nl = at == 0 ? nullptr : memrchr(s.data(), '\n', at);
  return nl == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(nl) - s.data()) + 1;
}
inline size_t lineEndOf(std::string_view s, size_t at) {
  const void* nl = at >= s.size() ? nullptr : std::memchr(s.data() + at, '\n', s.size() - at);
  return nl == nullptr ? s.size() : static_cast<size_t>(static_cast<const char*>(nl) - s.data());
}
// The offset of the first byte of s at or after at that is not a blank, or
// s.size() when there is none.
inline size_t firstNonBlankFrom(std::string_view s, size_t at) {
  while (at < s.size() && isBlank(static_cast<unsigned char>(s[at]))) ++at;
  return at;
}
// Whether s holds the lower-case word at offset at, in any case.
inline bool foldedAt(std::string_view s, size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (size_t j = 0; j < word.size(); ++j) {
    if (lowerByte(static_cast<unsigned char>(s[at + j])) != static_cast<unsigned char>(word[j]))
      return false;
  }
  return true;
}

template <class List>
bool inList(const List& words, std::string_view w) {
  for (std::string_view x : words) {
    if (x == w) return true;
  }
  return false;
}

std::string lowerASCII(std::string_view s);
// Trims the bytes of set from either or both ends. Inline: they run on
// every line and word the detectors read.
inline std::string_view trimLeft(std::string_view s, std::string_view set) {
  size_t i = 0;
  while (i < s.size() && inSet(s[i], set)) ++i;
  return i == s.size() ? std::string_view() : s.substr(i);
}
inline std::string_view trimRight(std::string_view s, std::string_view set) {
  size_t n = s.size();
  while (n > 0 && inSet(s[n - 1], set)) --n;
  return s.substr(0, n);
}
inline std::string_view trim(std::string_view s, std::string_view set) {
  return trimRight(trimLeft(s, set), set);
}
// Trims white space: ASCII white space and the Unicode spaces (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// One pair of equal quotes (double or single) around a value of 2 bytes or
// more, taken off.
std::string_view unquote(std::string_view v);
// Whether every byte of s passes pred; inline so that the test is too.
template <class Pred>
bool allOf(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}
bool allASCII(std::string_view s);

}  // namespace quillmoor::scrub
