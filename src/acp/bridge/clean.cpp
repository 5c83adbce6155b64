// Cleaning of agent text before it is shown or kept.

#include "acp/bridge/bridge.h"
#include "base/utf8.h"
#include "session/transcript/stream.h"

namespace quillmoor::acp::bridge {

namespace {

constexpr unsigned char kEsc = 0x1B;

bool dropped(char32_t r) {
  if (r < 0x20) return r != '\t' && r != '\n';
  if (r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  if (r == 0x061C) return true;
  if (r >= 0x200B && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202E) return true;
  if (r == 0x2060) return true;
  if (r >= 0x2066 && r <= 0x2069) return true;
  if (r >= 0xFE00 && r <= 0xFE0F) return true;
  if (r == 0xFEFF) return true;
  return r >= 0xE0000 && r <= 0xE01EF;
}

// Whether s is valid UTF-8 holding nothing that cleaning removes.
bool alreadyClean(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (dropped(c)) return false;  // ESC is a control character too
      ++i;
      continue;
    }
    size_t n = 0;
    const char32_t r = base::utf8::Decode(s.substr(i), &n);
    if (r == base::utf8::kRuneError && n <= 1) return false;
    if (dropped(r)) return false;
    i += n;
  }
  return true;
}

// The bytes an escape sequence starting at s[i] (ESC) takes.
size_t escapeLength(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j >= s.size()) return 1;
  const auto c = static_cast<unsigned char>(s[j]);
  if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
    for (size_t k = j + 1; k < s.size(); ++k) {
      if (s[k] == 0x07) return k + 1 - i;
      if (static_cast<unsigned char>(s[k]) == kEsc && k + 1 < s.size() && s[k + 1] == '\\') {
        return k + 2 - i;
      }
    }
    return s.size() - i;
  }
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && static_cast<unsigned char>(s[k]) >= lo &&
           static_cast<unsigned char>(s[k]) <= hi;
  };
  if (c == '[') {
    size_t k = j + 1;
    while (in(k, 0x30, 0x3F)) ++k;
    while (in(k, 0x20, 0x2F)) ++k;
    if (in(k, 0x40, 0x7E)) ++k;
    return k - i;
  }
  size_t k = j;
  while (in(k, 0x20, 0x2F)) ++k;
  if (k < s.size() && static_cast<unsigned char>(s[k]) < 0x80) ++k;
  return k - i;
}

}  // namespace

std::string clean(std::string_view s) {
  if (alreadyClean(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == kEsc) {
      in_invalid = false;
      i += escapeLength(s, i);
      continue;
    }
    size_t n = 1;
    const char32_t r = c < 0x80 ? char32_t(c) : base::utf8::Decode(s.substr(i), &n);
    if (r == base::utf8::kRuneError && n <= 1) {
      // A run of bytes that are not UTF-8 stands as one replacement character.
      if (!in_invalid) base::utf8::Append(out, base::utf8::kRuneError);
      in_invalid = true;
      i += 1;
      continue;
    }
    in_invalid = false;
    if (!dropped(r)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string line(std::string_view s, size_t limit) {
  // Cut before cleaning, so a huge text costs no more than its head.
  const std::string_view head = base::utf8::CutBytes(s, limit * 4 + 16);
  return session::transcript::OneLine(clean(head), limit);
}

}  // namespace quillmoor::acp::bridge
