// Hidden characters: CleanText removes them for good; normalise makes the
// views the detectors read, with a map back to the text.
#include <utf8proc.h>

#include <array>
#include <cstring>

#include "base/utf8.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"
#include "scrub/scrub.h"

namespace quillmoor::scrub {
namespace {

// Control sequences, operating-system commands (closed by BEL or ESC "\",
// or running to the next ESC or BEL) and any other ESC with one byte. Read
// byte by byte, so that an invalid byte inside a command goes with it.
const re2::RE2& escapes() {
  static const auto re = [] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(re2::RE2::Options::EncodingLatin1);
    auto r = std::make_unique<re2::RE2>(
        R"re(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)?|\x1b[@-_]?)re", opts);
    if (!r->ok()) std::abort();
    return r;
  }();
  return *re;
}

bool plainASCII(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c == 0x7F || (c < 0x20 && c != '\t' && c != '\n')) return false;
  }
  return true;
}

bool isJoiner(char32_t r) { return r == 0x200C || r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F); }

bool removedByClean(char32_t r) {
  if (r < 0x20) return r != '\t' && r != '\n';
  if (r >= 0x7F && r <= 0x9F) return true;
  switch (r) {
    case 0x00AD:
    case 0x061C:
    case 0x115F:
    case 0x1160:
    case 0x17B4:
    case 0x17B5:
    case 0x200B:
    case 0x200E:
    case 0x200F:
    case 0x3164:
    case 0xFEFF:
    case 0xFFA0:
      return true;
    default:
      break;
  }
  return (r >= 0x180B && r <= 0x180F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || (r >= 0xE0000 && r <= 0xE007F) ||
         (r >= 0xE0100 && r <= 0xE01EF);
}

// The ASCII sign of each full-width form U+FF01 to U+FF5E, from the
// library's compatibility decompositions.
const std::array<char, 94>& fullWidth() {
  static const std::array<char, 94> t = [] {
    std::array<char, 94> out{};
    for (char32_t r = 0xFF01; r <= 0xFF5E; ++r) {
      utf8proc_int32_t dst[4];
      int last = 0;
      utf8proc_ssize_t n = utf8proc_decompose_char(
          static_cast<utf8proc_int32_t>(r), dst, 4,
          static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT), &last);
      out[r - 0xFF01] = (n == 1 && dst[0] > 0x20 && dst[0] < 0x7F) ? static_cast<char>(dst[0]) : 0;
    }
    return out;
  }();
  return t;
}

}  // namespace

bool oddSpace(char32_t r) { return r == 0x00A0 || r == 0x2007 || r == 0x202F || r == 0x3000; }

bool ignorable(char32_t r) {
  if (r == 0x2800) return true;  // the braille blank draws nothing
  if (r > 0x10FFFF) return false;
  // Default-ignorable code points, but for the reserved specials, the
  // shorthand format controls and the musical formatting marks, which a
  // text rarely holds and whose removal would only shift its offsets.
  if ((r >= 0xFFF0 && r <= 0xFFF8) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A))
    return false;
  // The library marks assigned code points only; the reserved ones of the
  // two default-ignorable blocks are ignorable too.
  if ((r >= 0x2060 && r <= 0x206F) || (r >= 0xE0000 && r <= 0xE0FFF)) return true;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(r))->ignorable != 0;
}

bool joinerStripped(char32_t first, char32_t before, char32_t after) {
  if (first >= 0xFE00 && first <= 0xFE0F) {
    if (after == 0x20E3) return false;
    return before == 0 || before < 0x80;
  }
  return before == 0 || after == 0 || before < 0x80 || after < 0x80;
}

std::string cleanOnce(std::string_view text) {
  std::string s(text);
  if (s.find('\x1b') != std::string::npos) re2::RE2::GlobalReplace(&s, escapes(), "");
  if (plainASCII(s)) return s;

  // Decode once; invalid bytes become U+FFFD.
  std::vector<char32_t> rs;
  rs.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    rs.push_back(base::utf8::Decode(std::string_view(s).substr(i), &size));
    i += size;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < rs.size();) {
    char32_t r = rs[i];
    if (isJoiner(r)) {
      size_t j = i;
      while (j < rs.size() && isJoiner(rs[j])) ++j;
      char32_t before = i > 0 ? rs[i - 1] : 0;
      char32_t after = j < rs.size() ? rs[j] : 0;
      if (!joinerStripped(r, before, after)) {
        for (size_t k = i; k < j && k < i + 2; ++k) base::utf8::Append(out, rs[k]);
      }
      i = j;
      continue;
    }
    ++i;
    if (r == '\t' || r == '\n') {
      out.push_back(static_cast<char>(r));
    } else if (r == 0x2028 || r == 0x2029) {
      out.push_back('\n');
    } else if (!removedByClean(r)) {
      base::utf8::Append(out, r);
    }
  }
  return out;
}

std::string CleanText(std::string_view text) {
  std::string cur = cleanOnce(text);
  if (cur == text) return cur;
  for (int pass = 1; pass < 4; ++pass) {
    std::string next = cleanOnce(cur);
    if (next == cur) break;
    cur = std::move(next);
  }
  return cur;
}

namespace {

// Whether normalise changes anything in the text: a code point it removes,
// turns into a space or folds. Most texts outside ASCII hold none (arrows,
// accents, typographic quotes), and are then their own view.
bool normaliseChanges(std::string_view text) {
  const auto& wide = fullWidth();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80) ++i;
    if (i >= n) return false;
    size_t size = 1;
    const char32_t r = base::utf8::Decode(text.substr(i), &size);
    if (!(r == base::utf8::kRuneError && size == 1) &&
        (ignorable(r) || oddSpace(r) || (r >= 0xFF01 && r <= 0xFF5E && wide[r - 0xFF01] != 0)))
      return true;
    i += size;
  }
  return false;
}

}  // namespace

View normalise(std::string_view text, bool spaced) {
  View v;
  if (allASCII(text) || !normaliseChanges(text)) return v;
  v.text.reserve(text.size());
  v.map.reserve(text.size() + 1);
  const auto& wide = fullWidth();
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      v.text.push_back(static_cast<char>(c));
      v.map.push_back(i);
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = base::utf8::Decode(text.substr(i), &size);
    const bool valid = !(r == base::utf8::kRuneError && size == 1);
    if (valid && ignorable(r)) {
      v.changed = true;
    } else if (valid && oddSpace(r)) {
      v.changed = true;
      if (spaced) {
        v.text.push_back(' ');
        v.map.push_back(i);
      }
    } else if (valid && r >= 0xFF01 && r <= 0xFF5E && wide[r - 0xFF01] != 0) {
      v.changed = true;
      v.text.push_back(wide[r - 0xFF01]);
      v.map.push_back(i);
    } else {
      for (size_t k = 0; k < size; ++k) {
        v.text.push_back(text[i + k]);
        v.map.push_back(i);
      }
    }
    i += size;
  }
  if (!v.changed) return View{};
  v.map.push_back(text.size());
  return v;
}

}  // namespace quillmoor::scrub
