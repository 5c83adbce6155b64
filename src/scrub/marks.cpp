// Kinds and marks, and the small helpers every detector shares.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"
#include "scrub/scrub.h"

namespace quillmoor::scrub {
namespace {

struct KindTable {
  std::vector<std::string> owned;
  std::vector<std::string_view> views;
  KindTable() {
    owned = record::Kinds();
    for (std::string_view k :
         {kind::kKnownSecret, kind::kSecretFlag, kind::kKeyFilePath, kind::kHighEntropy,
          kind::kAuthCredential, kind::kDBPassword, kind::kRegistryToken, kind::kBlockSecret,
          kind::kEnvSecret, kind::kTooLarge}) {
      owned.emplace_back(k);
    }
    for (const auto& k : owned) views.emplace_back(k);
  }
};

const KindTable& kindTable() {
  static const KindTable t;
  return t;
}

bool markKindByte(unsigned char c) { return isLower(c) || isDigit(c) || c == '-'; }

}  // namespace

const std::vector<std::string_view>& knownKinds() { return kindTable().views; }

std::vector<std::string> MarkKinds() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.emplace_back(k);
  };
  for (std::string_view k :
       {kind::kPrivateKey, kind::kBearerToken, kind::kURLCredential, kind::kSecretValue}) {
    add(k);
  }
  for (std::string_view k : knownKinds()) add(k);
  return out;
}

std::string_view internKind(std::string_view k) {
  for (std::string_view v : knownKinds()) {
    if (v == k) return v;
  }
  return {};
}

std::vector<range> findMarks(std::string_view text) {
  std::vector<range> out;
  size_t i = 0;
  while ((i = text.find(kMarkPrefix, i)) != std::string_view::npos) {
    const size_t from = i + kMarkPrefix.size();
    size_t k = from;
    while (k < text.size() && k - from < 32 && markKindByte(static_cast<unsigned char>(text[k])))
      ++k;
    if (k < text.size() && text[k] == ']' && !internKind(text.substr(from, k - from)).empty()) {
      out.push_back(range{i, k + 1});
      i = k + 1;
    } else {
      i = i + 1;
    }
  }
  return out;
}

std::string withoutMarks(std::string_view text) {
  std::string out;
  size_t last = 0;
  for (const range& m : findMarks(text)) {
    out.append(text.substr(last, m.start - last));
    last = m.end;
  }
  out.append(text.substr(last));
  return out;
}

bool isMark(std::string_view text) {
  auto marks = findMarks(text);
  return marks.size() == 1 && marks[0].start == 0 && marks[0].end == text.size();
}

bool markPrefixed(std::string_view v) { return v.size() >= 11 && v.starts_with(kMarkPrefix); }

bool runOnByte(unsigned char c) { return isAlnum(c) || c == '_' || c == '+' || c == '-'; }

// --- ascii.h

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
  return out;
}

namespace {
bool unicodeSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}
// The byte length of the white-space code point starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isWhite(c) ? 1 : 0;
  size_t size = 1;
  char32_t r = base::utf8::Decode(s.substr(i), &size);
  return (r != base::utf8::kRuneError && unicodeSpace(r)) ? size : 0;
}
}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t n = spaceAt(s, a);
    if (n == 0) break;
    a += n;
  }
  size_t b = s.size();
  while (b > a) {
    // Step back to the start of the last code point.
    size_t k = b - 1;
    while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && b - k < 4) --k;
    size_t n = spaceAt(s, k);
    if (n == 0 || k + n != b) break;
    b = k;
  }
  return s.substr(a, b - a);
}

std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
    return v.substr(1, v.size() - 2);
  return v;
}

bool allASCII(std::string_view s) {
  // Sixty-four bytes at a time, then eight: most texts are long and all
  // ASCII, and one test of eight words costs less than eight tests.
  constexpr uint64_t kHigh = 0x8080808080808080;
  size_t i = 0;
  for (; i + 64 <= s.size(); i += 64) {
    uint64_t w[8];
    std::memcpy(w, s.data() + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & kHigh) != 0) return false;
  }
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if ((w & kHigh) != 0) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// --- re.h

bool matchIn(const re2::RE2& re, std::string_view text, size_t pos, size_t end,
             re2::RE2::Anchor anchor, Groups& g) {
  constexpr size_t kMax = 8;
  re2::StringPiece sp[kMax];
  const size_t n = std::min(g.size(), kMax);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, end, anchor, sp,
                static_cast<int>(n)))
    return false;
  for (size_t i = 0; i < n; ++i) g[i] = std::string_view(sp[i].data(), sp[i].size());
  return true;
}

std::unique_ptr<re2::RE2> compileRe(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, opts);
  if (!re->ok()) std::abort();  // the patterns are fixed; a typo must not ship
  return re;
}

}  // namespace quillmoor::scrub
