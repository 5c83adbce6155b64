// Values under password-named keys that the secret-name families let
// through, kept only when they look chosen by a person; and secret names
// whose value starts as an environment read but goes on with more.
#include <algorithm>
#include <array>
#include <span>

#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

constexpr size_t kValueReach = 4096;

constexpr std::array<std::string_view, 5> kFamilyEndings = {"pass", "passwd", "pwd", "pw", "key"};
constexpr std::array<std::string_view, 24> kOrdinaryKeys = {
    "public_key",      "publickey",   "pubkey",           "cache_key",         "cachekey",
    "primary_key",     "foreign_key", "sort_key",         "partition_key",     "hash_key",
    "range_key",       "routing_key", "object_key",       "idempotency_key",   "lookup_key",
    "shard_key",       "unique_key",  "group_key",        "map_key",           "i18n_key",
    "translation_key", "storage_key", "localstorage_key", "sessionstorage_key"};
constexpr std::array<std::string_view, 5> kBareKeys = {"passwd", "pass", "pwd", "pw", "key"};

struct PassPatterns {
  std::unique_ptr<re2::RE2> suffixed = compileRe(
      R"re((?m)(?:^|[\s,;{?&"'(])["']?([A-Za-z_][A-Za-z0-9_.\-]*(?i:pass|passwd|pwd|pw|key))["']?[ \t]*[:=][ \t]*("[^"\n]*"|'[^'\n]*'|[^\s"'&,;]+))re");
  std::unique_ptr<re2::RE2> call = compileRe(
      R"re((?m)(?:^|[\s,;{("'])["']?([A-Za-z_][A-Za-z0-9_.\-]*)["']?[ \t]*[:=][ \t]*((?:os\.Getenv|os\.getenv|System\.getenv|Getenv|getenv|env\.get|os\.environ|ENV|process\.env|std::env::var|len|<%)[^\n]*))re");
};

const PassPatterns& passPats() {
  static const PassPatterns p;
  return p;
}

std::string underscored(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '-') c = '_';
  }
  return s;
}

bool endsInAny(std::string_view s, std::span<const std::string_view> ends) {
  for (std::string_view e : ends) {
    if (s.ends_with(e)) return true;
  }
  return false;
}

bool valueStop(char c) {
  return std::string_view(" \t\r\n\f\v\"'&,;").find(c) != std::string_view::npos;
}

// Whether the ':' or '=' at op may follow a password-named key: one of
// kBareKeys, in any case, ends the bytes before it but for an optional quote
// and blanks. Both searches of passMatches find such a key right there.
bool afterBareKey(std::string_view text, size_t op) {
  size_t end = lastNonBlankBefore(text, op);
  if (end == std::string_view::npos) return false;
  if (text[end] == '"' || text[end] == '\'') {
    if (end == 0) return false;
    --end;
  }
  ++end;  // one past the key's last byte
  // Case-blind matching also takes letters outside ASCII (the Kelvin sign
  // for "k", the long s for "s"), so a key may end in a byte outside ASCII;
  // one that ends in ASCII ends in the last letter of a key, in either case.
  const unsigned char last = lowerByte(static_cast<unsigned char>(text[end - 1]));
  if (last >= 0x80) return true;
  if (last != 's' && last != 'd' && last != 'w' && last != 'y') return false;
  for (std::string_view key : kBareKeys) {
    if (end >= key.size() && foldedAt(text, end - key.size(), key)) return true;
  }
  // Near a byte outside ASCII, a key spelled with such letters may stand.
  for (size_t i = end; i > 0 && end - i < 4 * 6; --i) {
    if (static_cast<unsigned char>(text[i - 1]) >= 0x80) return true;
  }
  return false;
}

// The windows of ws that hold a ':' or '=' after such a key.
std::vector<range> withBareKey(std::string_view text, std::vector<range> ws) {
  return windowsWith(text, std::move(ws), ":=", [&](size_t op) { return afterBareKey(text, op); });
}

}  // namespace

bool passFamilyName(std::string_view name) {
  std::string n = underscored(name);
  return endsInAny(n, kFamilyEndings) && !endsInAny(n, kOrdinaryKeys);
}

std::optional<passMatch> bareMatchAt(std::string_view text, size_t at, size_t len) {
  const size_t n = text.size();
  if (at > 0) {
    char b = text[at - 1];
    if (std::string_view("\"' \t\r\n\f\v,;{?&(").find(b) == std::string_view::npos)
      return std::nullopt;
  }
  size_t j = at + len;
  if (j < n && (text[j] == '"' || text[j] == '\'')) ++j;
  while (j < n && isBlank(static_cast<unsigned char>(text[j]))) ++j;
  if (j >= n || (text[j] != ':' && text[j] != '=')) return std::nullopt;
  ++j;
  while (j < n && isBlank(static_cast<unsigned char>(text[j]))) ++j;
  if (j >= n) return std::nullopt;
  const size_t v = j;
  if (text[v] == '"' || text[v] == '\'') {
    const char q = text[v];
    const size_t limit = std::min(n, v + 1 + kValueReach);
    for (size_t k = v + 1; k < limit; ++k) {
      if (text[k] == '\n') return std::nullopt;
      if (text[k] == q) return passMatch{range{at, at + len}, range{v, k + 1}};
    }
    if (v + 1 + kValueReach <= n)
      return passMatch{range{at, at + len}, range{v, v + 1 + kValueReach}};
    return std::nullopt;
  }
  size_t k = v;
  while (k < n && k - v < kValueReach && !valueStop(text[k])) ++k;
  if (k == v) return std::nullopt;
  return passMatch{range{at, at + len}, range{v, k}};
}

std::vector<passMatch> passMatches(std::string_view text, const Hints* h) {
  std::vector<passMatch> out;
  eachMatchIn(*passPats().suffixed, text,
              withBareKey(text, Hints::windows(text, h, Hints::kSecretWords, 1, 0,
                                               Hints::kEquals | Hints::kColon)),
              [&](const Groups& g) {
                out.push_back(passMatch{range{offsetIn(text, g[1]), endIn(text, g[1])},
                                        range{offsetIn(text, g[2]), endIn(text, g[2])}});
              });
  // A bare key and its value stand on one line that holds the key.
  const auto ws = withBareKey(
      text, Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kEquals | Hints::kColon));
  if (ws.empty()) return out;
  // The search reads only the windows' bytes, so only those are lowered,
  // each window once, side by side in one string.
  std::string low;
  std::vector<size_t> lowAt;  // where each window stands in low
  lowAt.reserve(ws.size());
  for (const range& w : ws) {
    lowAt.push_back(low.size());
    for (size_t i = w.start; i < w.end; ++i)
      low.push_back(static_cast<char>(lowerByte(static_cast<unsigned char>(text[i]))));
  }
  for (std::string_view key : kBareKeys) {
    size_t from = 0;
    for (size_t wi = 0; wi < ws.size(); ++wi) {
      const range& w = ws[wi];
      from = std::max(from, w.start);
      // The window's lowered bytes, read in the text's offsets.
      const std::string_view lowered = std::string_view(low).substr(lowAt[wi], w.end - w.start);
      while (true) {
        if (from >= w.end) break;
        size_t at = lowered.find(key, from - w.start);
        if (at == std::string_view::npos) break;
        at += w.start;
        if (auto m = bareMatchAt(text, at, key.size())) {
          out.push_back(*m);
          from = m->value.end;
        } else {
          from = at + 1;
        }
      }
    }
  }
  return out;
}

std::vector<span> passNameSpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  for (const passMatch& m : passMatches(text, h)) {
    const std::string name =
        underscored(lowerASCII(text.substr(m.name.start, m.name.end - m.name.start)));
    if (!endsInAny(name, kFamilyEndings)) continue;
    if (secretEndingName(name)) continue;
    if (endsInAny(name, kOrdinaryKeys) || quantityKey(name)) continue;
    size_t a = m.value.start, b = m.value.end;
    std::string_view v = text.substr(a, b - a);
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
      ++a;
      --b;
      v = text.substr(a, b - a);
    }
    if (markPrefixed(v) || placeholderAt(v) || startsAsPath(v) || has(v, "://") || isDate(v) ||
        !looksChosen(v))
      continue;
    if (v.ends_with('\\')) {
      std::string_view after = text.substr(b, 256);
      if (!trimSpace(after).empty()) continue;
    }
    auto [rest, whole] = lookAheadWindow(text, a);
    if (whole && (exactPlaceholder(rest) || safeCode(rest))) continue;
    if (v.size() < (name.ends_with("key") ? 12u : 8u)) continue;
    out.push_back(span{a, b, kind::kSecretValue});
  }
  return out;
}

std::vector<span> callSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kSecretWords, 1, 0, Hints::kEnvRead);
  if (ws.empty() || !Hints::maybe(h, Hints::kEnvRead)) return {};
  if (!has(text, "env") && !has(text, "ENV") && !has(text, "<%") && !has(text, "etenv") &&
      !has(text, "len("))
    return {};
  std::vector<span> out;
  eachMatchIn(*passPats().call, text, ws, [&](const Groups& g) {
    const std::string name = lowerASCII(g[1]);
    if (!secretEndingName(name) && !passFamilyName(name)) return;
    std::string_view v = trimRight(g[2], " \t\r");
    if (v.empty() || exactPlaceholder(v) || markPrefixed(v)) return;
    out.push_back(span{offsetIn(text, v), endIn(text, v), kind::kSecretValue});
  });
  return out;
}

}  // namespace quillmoor::scrub
