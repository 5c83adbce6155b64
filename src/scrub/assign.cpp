// Credentials found by the shape around them: export and setx lines,
// Kubernetes-style environment entries, literals in code, cookie headers,
// form fields, quoted literals under secret names, npm-style registry lines,
// three vendors' key formats, and passwords in URLs with or without a scheme.
#include <algorithm>
#include <array>

#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

constexpr size_t kLiteralReach = 8192;

// The functions below read capture groups by number, so a group added to a pattern must be a
// non-capturing one, or its reader must change too.
struct AssignPatterns {
  // Blanks, not '=', must follow the name: this finds "setx NAME value", while "export NAME=value"
  // does not match.
  std::unique_ptr<re2::RE2> exportLine = compileRe(
      R"re((?m)(?:^|[;&|(])[ \t]*(export|setx)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+([^\n]*))re");
  std::unique_ptr<re2::RE2> k8s = compileRe(
      R"re((?m)^[ \t]*-[ \t]+name:[ \t]*["']?([A-Za-z_][A-Za-z0-9_.\-]*)["']?[ \t]*\r?\n[ \t]*value:[ \t]*([^\n]*)$)re");
  std::unique_ptr<re2::RE2> goLit = compileRe(
      R"re(\b([A-Za-z_][A-Za-z0-9_]*)[ \t]*(?::=|=|:)[ \t]*(?:\[\]byte|\[\]string|string|map\[[A-Za-z0-9_.*]*\][A-Za-z0-9_.*]*)([({]))re");
  std::unique_ptr<re2::RE2> cookie = compileRe(R"re((?i)\b(?:set-)?cookie:[ \t]*([^\n'"]*))re");
  std::unique_ptr<re2::RE2> form =
      compileRe(R"re((?i)(?:^|[?&;,'"\s])(?:pass|pw)=([^&\s"';]{4,}))re");
  // RE2 has no backreferences, so the closing quote may differ from the opening one here;
  // literalSpans compares the two.
  std::unique_ptr<re2::RE2> literal = compileRe(
      R"re((?m)\b([A-Za-z_][A-Za-z0-9_.]*)[ \t]*(?::=|=|:)[ \t]*(["'`])([^"'`\n]{8,200})(["'`]))re");
  // literal up to its opening quote: the value holds no quote, so it runs
  // from there to the match's last byte, its closing quote.
  std::unique_ptr<re2::RE2> literalHead =
      compileRe(R"re((?m)\b([A-Za-z_][A-Za-z0-9_.]*)[ \t]*(?::=|=|:)[ \t]*(["'`]))re");
  std::unique_ptr<re2::RE2> npmLine =
      compileRe(R"re((?mi)^[ \t]*_(?:authToken|auth|password)[ \t]*=[ \t]*["']?([^\s"']+))re");
  // Stripe secret keys, Shopify access tokens and DigitalOcean personal
  // access tokens, in their vendors' documented forms.
  std::unique_ptr<re2::RE2> provider = compileRe(
      R"re(\bsk_(?:live|test)_[A-Za-z0-9]{16,}|\bshp(?:at|ca|pa|ss)_[a-f0-9]{32}|\bdop_v1_[a-f0-9]{64})re");
  // The user name stops at the first ':', and the password may hold more of them: "://bob:a:b@"
  // gives bob and a:b.
  std::unique_ptr<re2::RE2> urlCred = compileRe(R"re(://([^\s:/@]+):([^\s@/]+)@)re");
  std::unique_ptr<re2::RE2> bare = compileRe(
      R"re((?:^|[\s"'=])([A-Za-z][A-Za-z0-9._-]{1,30}):([^\s:@/"']{6,64})@([A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z]{2,}))re");
};

// The patterns are compiled on the first call and shared from then on; C++ runs that
// initialisation once even when threads race for it.
const AssignPatterns& assignPats() {
  static const AssignPatterns p;
  return p;
}

constexpr std::array<std::string_view, 9> kNotPass = {"bypass",   "impass",    "tspass",
                                                      "compass",  "surpass",   "overpass",
                                                      "trespass", "encompass", "underpass"};
constexpr std::array<std::string_view, 9> kCookieAttrs = {
    "path", "domain", "expires", "max-age", "samesite", "secure", "httponly", "version", "comment"};
// What stands before a ':' in mail headers, links and prose. "mailto:" and an address have the
// same shape as a user, a password and a host.
constexpr std::array<std::string_view, 14> kNotUsers = {
    "by",   "cc",   "to",    "sip",   "tel",    "sips",   "xmpp",
    "from", "news", "email", "skype", "author", "callto", "mailto"};

bool allUpperName(std::string_view name) {
  for (char c : name) {
    if (isLower(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The closing bracket of a code literal: a closer at depth 1 ends it.
size_t literalEnd(std::string_view text, size_t open) {
  const size_t limit = std::min(text.size(), open + kLiteralReach + 1);
  int depth = 0;
  for (size_t i = open; i < limit; ++i) {
    char c = text[i];
    // Brackets inside a string do not count: for ("a)b") the ')' at offset 3 is stepped over and 6
    // is returned. A backslash skips the byte after it, so an escaped quote does not end the
    // string.
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // The scan starts on the opening bracket, which makes the depth 1. The kinds of bracket are
      // counted alike, without checking that they pair.
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool opaque(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && std::string_view("+/=_.-%~!#*$@^").find(ch) == std::string_view::npos)
      return false;
  }
  return true;
}

// A name with lower-case letters is weak evidence after export, which also begins ordinary
// statements, so the value must look like a secret itself: one word of 8 or more bytes that passes
// mixedClasses and is not identLike. "from file" fails on its blank. After setx any value will do.
bool lowerNameOK(std::string_view keyword, std::string_view value) {
  if (keyword == "setx") return true;
  std::string_view v = trim(trimSpace(value), "\"'");
  return !v.empty() && firstOf(v, " \t") == std::string_view::npos && v.size() > 7 &&
         mixedClasses(v) && !identLike(v);
}

bool secretLiteralName(std::string_view name) {
  if (secretEndingName(name)) return true;
  std::string low = lowerASCII(name);
  return low.size() >= 5 && low.ends_with("pass") && !inList(kNotPass, low);
}

std::vector<span> exportSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kExport);
  std::vector<span> out;
  eachMatchIn(*assignPats().exportLine, text, ws, [&](const Groups& g) {
    if (!secretEndingName(g[2])) return;
    // The pattern runs to the line break, so trailing blanks and the CR of a CRLF line are cut
    // first; otherwise unquote would not find the closing quote last.
    std::string_view v = trimRight(g[3], " \t\r");
    v = unquote(v);
    if (!allUpperName(g[2]) && !lowerNameOK(g[1], v)) return;
    // A leading '=' comes from "export NAME = value", where the rest of the line is not the value
    // itself.
    if (v.empty() || v.starts_with("=") || markPrefixed(v) || placeholderAt(v)) return;
    out.push_back(spanOf(text, v, kind::kEnvSecret));
  });
  return out;
}

std::vector<span> k8sSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kSecretWords, 0, 1, Hints::kColon);
  std::vector<span> out;
  eachMatchIn(*assignPats().k8s, text, ws, [&](const Groups& g) {
    if (!secretEndingName(g[1])) return;
    std::string_view v = trimRight(g[2], " \t\r");
    // A '#' after a space starts a YAML comment outside quotes only, hence the two branches: a
    // quoted "a #b" stays whole, while a plain a #b is cut to a.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
      v = v.substr(1, v.size() - 2);
    } else if (size_t h = v.find(" #"); h != std::string_view::npos) {
      v = v.substr(0, h);
    }
    if (v.empty() || markPrefixed(v) || placeholderAt(v)) return;
    out.push_back(spanOf(text, v, kind::kEnvSecret));
  });
  return out;
}

std::vector<span> goLitSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kGoType);
  std::vector<span> out;
  eachMatchIn(*assignPats().goLit, text, ws, [&](const Groups& g) {
    if (!secretEndingName(g[1])) return;
    const size_t open = offsetIn(text, g[2]);
    const size_t close = literalEnd(text, open);
    if (close == std::string_view::npos) return;
    // One literal can hold several strings, so the whole stretch between the brackets goes to
    // jsonStrings, along with out.
    jsonStrings(text, open + 1, close, out);
  });
  return out;
}

std::vector<span> cookieSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kCookie, 0, 0, Hints::kColon);
  std::vector<span> out;
  eachMatchIn(*assignPats().cookie, text, ws, [&](const Groups& g) {
    std::string_view header = g[1];
    size_t from = 0;
    while (from < header.size()) {
      size_t semi = header.find(';', from);
      size_t end = semi == std::string_view::npos ? header.size() : semi + 1;
      std::string_view piece = header.substr(from, end - from);
      // Moved on before any of the continues below, so a skipped piece cannot be read again. For
      // "a=1; b=2" the first piece is "a=1;" and from becomes 4.
      from = end;
      piece = trimRight(trimLeft(piece, " \t"), "; \t\r");
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name = lowerASCII(piece.substr(0, eq));
      if (inList(kCookieAttrs, name)) continue;
      std::string_view v = piece.substr(eq + 1);
      // Values of hex digits alone are left out even under a telling name, as are the dotted or
      // dashed numbers tested next, such as 1.2.3-4.
      if (v.empty() || allOf(v, isHex) || !opaque(v) || placeholderAt(v) || markPrefixed(v))
        continue;
      if (allOf(v, [](unsigned char c) { return isDigit(c) || c == '.' || c == '-' || c == '_'; }))
        continue;
      const bool named = record::SecretName(name) || has(name, "sess") || name == "sid" ||
                         name.ends_with("sid") || has(name, "auth") || has(name, "jwt");
      // A telling name makes 8 bytes enough. Without one the value has to carry the evidence: 24
      // bytes or more, and neither nameLike nor identLike may hold.
      if (named ? v.size() >= 8 : (v.size() >= 24 && !nameLike(v) && !identLike(v)))
        out.push_back(spanOf(text, v, kind::kSecretValue));
    }
  });
  return out;
}

std::vector<span> formSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kForm, 1);
  std::vector<span> out;
  eachMatchIn(*assignPats().form, text, ws, [&](const Groups& g) {
    std::string low = lowerASCII(g[1]);
    if (low == "true" || low == "false" || low == "none" || low == "null") return;
    if (g[1].starts_with("%") || placeholderAt(g[1])) return;
    out.push_back(spanOf(text, g[1], kind::kSecretValue));
  });
  return out;
}

namespace {

// Whether the quote at q may open a quoted literal: one stands after an
// '=' or ':' and blanks, and runs 8 or more bytes to the first quote or line
// break after it, which is a quote.
bool literalOpensAt(std::string_view text, size_t q) {
  const size_t op = lastNonBlankBefore(text, q);
  if (op == std::string_view::npos || (text[op] != '=' && text[op] != ':')) return false;
  const size_t close = firstOf(text, "\"'`\n", q + 1);
  // The pattern wants 8 characters, each a byte or more, so this byte count drops no real match;
  // the upper bound of 200 is left to the pattern.
  return close != std::string_view::npos && text[close] != '\n' && close - q - 1 >= 8;
}

// Whether the line of an npm-style registry entry may start at or before
// the '_' at at: only blanks stand between it and the line's start.
bool lineOpensWith(std::string_view text, size_t at) {
  const size_t b = lastNonBlankBefore(text, at);
  return b == std::string_view::npos || text[b] == '\n';
}

}  // namespace

std::vector<span> literalSpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  const AssignPatterns& p = assignPats();
  eachMatchByHead(
      *p.literal, *p.literalHead, text,
      windowsWith(text, Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kQuote), "\"'`",
                  [&](size_t q) { return literalOpensAt(text, q); }),
      [&](std::string_view m, const Groups& g, size_t headEnd) {
        if (m.back() != g[2][0] || !secretLiteralName(g[1])) return;
        // headEnd lies just past the opening quote, and the 1 taken off is the closing one: in
        // token = "abcdefgh" the value runs from 9 to 17, 8 bytes.
        std::string_view v = text.substr(headEnd, endIn(text, m) - 1 - headEnd);
        if (!mixedClasses(v) || placeholderAt(v) || markPrefixed(v)) return;
        // A value with a space is taken for a sentence, such as a message or a label, unless it
        // holds a digit as well.
        if (has(v, " ") && !std::any_of(v.begin(), v.end(), [](char c) {
              return isDigit(static_cast<unsigned char>(c));
            }))
          return;
        out.push_back(spanOf(text, v, kind::kSecretValue));
      });
  eachMatchIn(*assignPats().npmLine, text,
              windowsWith(text, Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kEquals),
                          "_", [&](size_t at) { return lineOpensWith(text, at); }),
              [&](const Groups& g) {
                if (placeholderAt(g[1]) || markPrefixed(g[1])) return;
                out.push_back(spanOf(text, g[1], kind::kRegistryToken));
              });
  return out;
}

std::vector<span> providerSpans(std::string_view text, const Hints* h) {
  const auto ws = Hints::windows(text, h, Hints::kVendor);
  // Each form the pattern knows begins with one of these prefixes, so a text without them needs no
  // matching.
  if (ws.empty() || (!has(text, "sk_") && !has(text, "shp") && !has(text, "dop_v1_"))) return {};
  std::vector<span> out;
  eachMatchIn(*assignPats().provider, text, ws,
              [&](const Groups& g) { out.push_back(spanOf(text, g[0], kind::kSecretValue)); });
  return out;
}

std::vector<urlCred> urlCreds(std::string_view text, const Hints* h) {
  std::vector<urlCred> out;
  if (!Hints::maybe(h, Hints::kScheme) || !has(text, "://")) return out;
  eachMatchIn(
      *assignPats().urlCred, text, Hints::windows(text, h, Hints::kScheme), [&](const Groups& g) {
        out.push_back(urlCred{offsetIn(text, g[1]), offsetIn(text, g[2]), endIn(text, g[2])});
      });
  return out;
}

std::vector<span> urlCredSpans(std::string_view text, const Hints* h) {
  return urlCredSpans(text, urlCreds(text, h));
}

std::vector<span> urlCredSpans(std::string_view text, const std::vector<urlCred>& creds) {
  std::vector<span> out;
  for (const urlCred& c : creds) {
    std::string_view pw = text.substr(c.pw, c.end - c.pw);
    if (pw.empty() || markPrefixed(pw) || placeholderAt(pw)) continue;
    out.push_back(span{c.pw, c.end, kind::kURLCredential});
  }
  return out;
}

namespace {

// Whether the '@' at at may end the password of a bare credential: that
// password is 6 to 64 code points, none white space, ':', '@', '/' or a
// quote, right after a ':'; so the first such byte before the '@' is that
// ':', 6 to 256 bytes back (a byte outside ASCII may be part of a code point).
bool passwordBeforeAt(std::string_view text, size_t at) {
  // The byte examined is at i - 1, so at - i is the password's length: in "u:abc123@" the '@' is
  // at 8, the ':' is met with i at 2, and 6 is just enough. The stop bytes must match those the
  // bare pattern excludes, or real matches are lost.
  for (size_t i = at; i > 0 && at - i <= 256; --i) {
    const auto c = static_cast<unsigned char>(text[i - 1]);
    if (isSpaceRE(c) || c == ':' || c == '@' || c == '/' || c == '"' || c == '\'')
      return c == ':' && at - i >= 6;
  }
  return false;
}

}  // namespace

std::vector<span> bareCredentialSpans(std::string_view text, const Hints* h) {
  if (!has(text, "@")) return {};
  const auto ws = windowsWith(text, Hints::windows(text, h, Hints::kAt, 1), "@",
                              [&](size_t i) { return passwordBeforeAt(text, i); });
  if (ws.empty()) return {};
  std::vector<span> out;
  eachMatchIn(*assignPats().bare, text, ws, [&](const Groups& g) {
    if (inList(kNotUsers, lowerASCII(g[1]))) return;
    if (!mixedClasses(g[2]) || placeholderAt(g[2]) || markPrefixed(g[2])) return;
    out.push_back(spanOf(text, g[2], kind::kURLCredential));
  });
  return out;
}

// creds must be in ascending order of pw for the binary search. With user 4, pw 8 and end 11, a
// span from 5 to 10 has swallowed part of the user name and gives true; the span from 8 to 11 is
// the password itself and gives false.
bool mergedWithURLUser(const std::vector<urlCred>& creds, size_t start, size_t end) {
  auto it = std::lower_bound(creds.begin(), creds.end(), start,
                             [](const urlCred& c, size_t s) { return c.pw < s; });
  if (it == creds.end()) return false;
  if (start == it->pw && end == it->end) return false;
  return start >= it->user && it->pw < end;
}

}  // namespace quillmoor::scrub
