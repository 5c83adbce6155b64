/*
 * Decodes, encodes, cuts, repairs, classifies and compares UTF-8 text rune by rune, with utf8proc
 * supplying categories and case mappings beyond ASCII. The functions that walk a string step by
 * the size Decode reports. A bad byte comes back as kRuneError with size 1, while a U+FFFD really
 * present in the text has size 3, so callers must look at both values. No state is kept between
 * calls, and the cutting functions return views into the caller's text.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace quillmoor::base::utf8 {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// These code points are reserved for UTF-16 pairs and have no valid UTF-8 form.
bool isSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

utf8proc_category_t category(char32_t r) {
  // Values past the last code point count as unassigned and never reach the signed cast.
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

bool inCategories(char32_t r, std::initializer_list<utf8proc_category_t> cats) {
  utf8proc_category_t c = category(r);
  for (auto want : cats) {
    if (c == want) return true;
  }
  return false;
}

// The rune that stands for r's whole simple-case class: runes that fold to one
// another under simple case folding share it.
char32_t foldKey(char32_t r) {
  // Dotted capital I and dotless small i fold only under the Turkic rules,
  // which simple folding leaves out; they are their own class.
  if (r == 0x130 || r == 0x131) return r;
  // Going up and then down joins runes that share a capital: final sigma U+03C2 and plain sigma
  // U+03C3 both become U+03A3 and then U+03C3. Lowering alone would keep them apart.
  return ToLower(ToUpper(r));
}

}  // namespace

char32_t Decode(std::string_view s, size_t* size) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  size_t n = s.size();
  // A loop stepping by this size of 0 would never move, so the callers check for the end first.
  if (n == 0) {
    *size = 0;
    return kRuneError;
  }
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *size = 1;
    return c0;
  }
  // The length is tested before the byte is read, so a sequence cut off at the end of s fails
  // instead of reading past it.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && b(i) >= lo && b(i) <= hi;
  };
  *size = 1;
  // C0 and C1 are left out because they could only encode values below 0x80 in too many bytes. For
  // C3 A9 the result is 3 << 6 | 0x29 = 0xE9. On failure the size stays 1, so the caller tries
  // again at the very next byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *size = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // The second byte's range is narrowed for two lead bytes: after E0 a lower one would encode a
    // value below 0x800 that fits in two bytes, and after ED a higher one would give a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kRuneError;
    *size = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // Likewise, F0 with a lower second byte would be a value that fits in three bytes, and F4 with
    // a higher one would pass U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kRuneError;
    *size = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  // Stray continuation bytes and the lead bytes C0, C1 and F5 to FF end here, with size 1.
  return kRuneError;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    char32_t r = Decode(s.substr(i), &size);
    // The size test lets a genuine U+FFFD pass.
    if (r == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

void Append(std::string& out, char32_t r) {
  // Done before the width is chosen, so the branches below see only runes that can be encoded.
  if (r > kMaxRune || isSurrogate(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC, for example, splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    // An invalid byte counts as one rune.
    if (static_cast<unsigned char>(s[i]) >= 0x80) Decode(s.substr(i), &size);
    i += size;
    ++count;
  }
  return count;
}

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) Decode(s.substr(i), &size);
    // With "a" followed by C3 A9 and a limit of 2, the second rune would end at 3, so only "a" is
    // returned.
    if (i + size > max_bytes) break;
    i += size;
  }
  return s.substr(0, i);
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; n < max_runes && i < s.size(); ++n) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) Decode(s.substr(i), &size);
    i += size;
  }
  return s.substr(0, i);
}

std::string ToValid(std::string_view s) {
  std::string out;
  // Only a starting size: each bad byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 1;
    char32_t r = Decode(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      Append(out, kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 turns A-Z into a-z and brings no other ASCII character into that range.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return inCategories(r, {UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT,
                          UTF8PROC_CATEGORY_LM, UTF8PROC_CATEGORY_LO});
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  // Wider than IsDigit: Roman numeral characters and fractions such as U+00BD count too.
  return inCategories(r, {UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NL, UTF8PROC_CATEGORY_NO});
}

// Takes a decoded rune, not a raw byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, falls just outside.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool IsFormat(char32_t r) { return category(r) == UTF8PROC_CATEGORY_CF; }

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune || isSurrogate(r)) return false;
  // Space separators are not listed, so the ASCII space handled above is the only printable space;
  // U+00A0 gives false.
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  // Titlecase letters such as U+01C5 have their own category, so they are neither upper nor lower.
  return category(r) == UTF8PROC_CATEGORY_LU;
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return category(r) == UTF8PROC_CATEGORY_LL;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // Sharp s has no one-character upper case in the simple mapping; the
  // library answers the capital sharp s, which other versions never wrote.
  if (r > kMaxRune || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

namespace {

// Applies f to each rune and re-encodes the result. Each invalid byte becomes U+FFFD without
// reaching f, so the output can be longer than the input.
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The result is stored as a single byte, so f must map ASCII to ASCII.
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = Decode(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      Append(out, kRuneError);
    } else {
      Append(out, f(r));
    }
    i += size;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) {
  // The lambda picks the rune overload; the bare name ToLower would be ambiguous as a template
  // argument.
  return mapRunes(s, [](char32_t r) { return ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return ToUpper(r); });
}

// The two positions advance separately because matching runes can differ in length: k is one byte
// and the Kelvin sign U+212A, which folds to it, is three. Invalid bytes decode to kRuneError, so
// they match one another and a real U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra;
    char32_t rb;
    size_t sa = 1;
    size_t sb = 1;
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    ra = ca < 0x80 ? ca : Decode(a.substr(i), &sa);
    rb = cb < 0x80 ? cb : Decode(b.substr(j), &sb);
    i += sa;
    j += sb;
    if (ra == rb) continue;
    // The shortcut needs both runes to be ASCII; a mixed pair can still match through foldKey.
    if (ra < 0x80 && rb < 0x80) {
      if (ToLower(ra) != ToLower(rb)) return false;
      continue;
    }
    if (foldKey(ra) != foldKey(rb)) return false;
  }
  // If one text ended first, the other has runes left over and they differ.
  return i == a.size() && j == b.size();
}

}  // namespace quillmoor::base::utf8
