// Byte tests and small text helpers of the scrubber. The detectors read ASCII
// classes only ("\s", "\d", "\w" are ASCII), so these never decode UTF-8.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace quillmoor::scrub {

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool isUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool isAlpha(unsigned char c) { return isLower(c) || isUpper(c); }
inline bool isAlnum(unsigned char c) { return isAlpha(c) || isDigit(c); }
inline bool isHex(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }
// RE2's "\s": tab, LF, FF, CR and space.
inline bool isSpaceRE(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// ASCII white space as a trim would take it (Go's unicode.IsSpace on ASCII).
inline bool isWhite(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline unsigned char lowerByte(unsigned char c) {
  return isUpper(c) ? static_cast<unsigned char>(c + 32) : c;
}

// The offset of the first part in s at or after from, or npos. memmem skips
// ahead by more than a byte where a first byte is common, as in prose.
inline size_t findFrom(std::string_view s, std::string_view part, size_t from = 0) {
  if (from > s.size()) return std::string_view::npos;
  if (part.empty()) return from;
  const void* p = memmem(s.data() + from, s.size() - from, part.data(), part.size());
  return p == nullptr ? std::string_view::npos
                      : static_cast<size_t>(static_cast<const char*>(p) - s.data());
}

inline bool has(std::string_view s, std::string_view part) {
  return findFrom(s, part) != std::string_view::npos;
}
inline bool startsWith(std::string_view s, std::string_view p) { return s.starts_with(p); }
inline bool endsWith(std::string_view s, std::string_view p) { return s.ends_with(p); }

template <class List>
bool inList(const List& words, std::string_view w) {
  for (std::string_view x : words) {
    if (x == w) return true;
  }
  return false;
}

std::string lowerASCII(std::string_view s);
// Trims the bytes of set from either or both ends.
std::string_view trimLeft(std::string_view s, std::string_view set);
std::string_view trimRight(std::string_view s, std::string_view set);
std::string_view trim(std::string_view s, std::string_view set);
// Trims white space: ASCII white space and the Unicode spaces (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// One pair of equal quotes (double or single) around a value of 2 bytes or
// more, taken off.
std::string_view unquote(std::string_view v);
bool allOf(std::string_view s, bool (*pred)(unsigned char));
bool allASCII(std::string_view s);

}  // namespace quillmoor::scrub
