/*
 * Cleans text rune by rune for display: decodes it, drops or replaces what does not belong, and
 * appends the rest. PlainText and noticeWord share one folding loop and differ in which runes they
 * keep. AgentLabel cleans a name first and then tests its normalized form, so case, spacing and
 * punctuation do not hide a reserved name.
 */
#include "team/text.h"

#include <array>

#include "base/utf8.h"

namespace quillmoor::team {

namespace utf8 = base::utf8;

namespace {

// Covers 0 to 0x1F, and 0x7F to 0x9F.
bool lowControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Keeps the runes keep accepts; every run of others becomes one space between
// kept runs. Stops at the rune that would exceed limit; never ends in a space.
template <class Keep>
std::string foldRuns(std::string_view text, size_t limit, Keep keep) {
  std::string out;
  size_t runes = 0;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = utf8::Decode(text.substr(i), &n);
    i += n;
    if (!keep(r)) {
      // A gap counts only after a kept rune, so leading runs leave no space.
      gap = runes > 0;
      continue;
    }
    // The pending space counts toward the limit. With limit 3, "ab c" would need 4 runes, so the
    // result is "ab" with no space at the end.
    size_t need = gap ? 2 : 1;
    if (runes + need > limit) break;
    if (gap) out.push_back(' ');
    utf8::Append(out, r);
    runes += need;
    gap = false;
  }
  return out;
}

}  // namespace

std::string PlainText(std::string_view text, size_t limit) {
  return foldRuns(text, limit, [](char32_t r) { return !lowControl(r) && !utf8::IsSpace(r); });
}

std::string CleanLine(std::string_view text, size_t limit) {
  std::string out;
  size_t runes = 0;
  // Only kept runes count; removed controls do not use up the limit.
  for (size_t i = 0; i < text.size() && runes < limit;) {
    size_t n = 0;
    char32_t r = utf8::Decode(text.substr(i), &n);
    i += n;
    if (lowControl(r)) continue;
    utf8::Append(out, r);
    ++runes;
  }
  return out;
}

std::string Block(std::string_view text, std::string_view indent) {
  std::string out(indent);
  bool afterCR = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    char32_t r = utf8::Decode(text.substr(i), &n);
    i += n;
    bool wasCR = afterCR;
    afterCR = r == '\r';
    // The carriage return before it has already made the break.
    if (r == '\n' && wasCR) continue;
    switch (r) {
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case 0x85:
      case 0x2028:
      case 0x2029:
        out.push_back('\n');
        out.append(indent);
        // Inside the switch this continues the loop, skipping the append below.
        continue;
      case '\t':
        out.append("    ");
        continue;
      default:
        break;
    }
    if (lowControl(r)) continue;
    utf8::Append(out, r);
  }
  return out;
}

std::string Normalize(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = 0;
    char32_t r = utf8::Decode(name.substr(i), &n);
    i += n;
    if (utf8::IsLetter(r) || utf8::IsDigit(r)) utf8::Append(out, utf8::ToLower(r));
  }
  return out;
}

bool Impersonates(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kExact = {
      "theuser",         "user",   "you",   "me",      "quillmoor",
      "quillmoorsystem", "system", "admin", "operator"};
  // Short words must match whole, or "me" would also catch "mentor". The two prefixes catch
  // endings too: "The User 2" becomes "theuser2".
  std::string n = Normalize(name);
  for (auto e : kExact) {
    if (n == e) return true;
  }
  return n.starts_with("theuser") || n.starts_with("youat");
}

std::string AgentLabel(std::string_view name) {
  std::string clean = PlainText(name, 64);
  // Cut again after the prefix, whose 8 runes leave at most 56 for the name.
  if (Impersonates(clean)) return PlainText("(agent) " + clean, 64);
  return clean;
}

std::string noticeWord(std::string_view text, size_t limit, std::string_view fallback) {
  std::string out = foldRuns(text, limit, [](char32_t r) {
    return utf8::IsLetter(r) || utf8::IsDigit(r) || r == '.' || r == '_' || r == '-' || r == '(' ||
           r == ')';
  });
  // The fallback is returned as given, neither filtered nor cut to the limit.
  if (out.empty()) return std::string(fallback);
  return out;
}

}  // namespace quillmoor::team
