// Config, header and JSON shapes: Authorization headers, empty-user URL
// passwords, registry tokens, JSON values and YAML blocks under secret keys,
// environment lines and multi-word key-value lines.
#include <array>

#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

constexpr size_t kBlockReach = 8192;

constexpr std::array<std::string_view, 8> kListSchemes = {"bearer", "basic",     "token", "digest",
                                                          "apikey", "negotiate", "ntlm",  "bot"};
constexpr std::array<std::string_view, 5> kParamSchemes = {"digest", "hawk", "aws4-hmac-sha256",
                                                           "oauth", "mac"};
constexpr std::array<std::string_view, 16> kSecretEndings = {
    "password",    "passwd",   "pwd",        "passphrase", "secret", "secret_key",
    "secretkey",   "token",    "auth_token", "api_key",    "apikey", "access_key",
    "private_key", "auth_key", "credential", "credentials"};

struct ShapePatterns {
  std::unique_ptr<re2::RE2> auth = compileRe(
      R"re((?i)\b(?:proxy-)?authorization["']?[ \t]*[:=][ \t]*["']?([A-Za-z][A-Za-z0-9\-]*)([ \t]+)(\S))re");
  std::unique_ptr<re2::RE2> authWord = compileRe(R"re((?i)\b(?:proxy-)?authorization\b)re");
  std::unique_ptr<re2::RE2> nextScheme = compileRe(R"re(^[ \t]*([A-Za-z][A-Za-z\-]*)[ \t]+(\S))re");
  std::unique_ptr<re2::RE2> emptyUser = compileRe(R"re(://:([^@\s/]+)@)re");
  std::unique_ptr<re2::RE2> registry =
      compileRe(R"re((?i):_(?:authToken|auth|password)(?:=|[ \t]+)([^\s"']+))re");
  std::unique_ptr<re2::RE2> jsonOpener = compileRe(
      R"re("((?:[^"\\\n]|\\.)*)"[ \t]*:[ \t]*(?:(?:\[\]|map\[[A-Za-z0-9_.*]*\])[A-Za-z0-9_.*]*)?([\[{(]))re");
  std::unique_ptr<re2::RE2> jsonPair =
      compileRe(R"re(\[[ \t]*"((?:[^"\\\n]|\\.)*)"[ \t]*,[ \t]*"((?:[^"\\\n]|\\.)*)"[ \t]*\])re");
  std::unique_ptr<re2::RE2> yamlKey = compileRe(
      R"re((?m)^([ \t]*)(?:-[ \t]+)?["']?([\w.\-]+)["']?[ \t]*:[ \t]*([>|][+\-0-9]*)[ \t]*(?:#[^\n]*)?$)re");
  std::unique_ptr<re2::RE2> envLine =
      compileRe(R"re((?m)^[ \t]*(?:export[ \t]+)?([A-Za-z_][A-Za-z0-9_.\-]*)=([^\n"'][^\n]*)$)re");
  // envLine up to its value, which is the rest of the line: the key and the
  // "=" that ends it leave no choice of where the value starts.
  std::unique_ptr<re2::RE2> envHead =
      compileRe(R"re((?m)^[ \t]*(?:export[ \t]+)?([A-Za-z_][A-Za-z0-9_.\-]*)=)re");
  std::unique_ptr<re2::RE2> kvLine = compileRe(
      R"re((?m)^[ \t]*(?:-[ \t]+)?(?:export[ \t]+)?["']?([A-Za-z_][A-Za-z0-9_.\-]*)["']?[ \t]*([:=])[ \t]*([^\n]*)$)re");
  // kvLine up to its value: whatever head the pattern's order of choices
  // takes, the value is the rest of the line, so the head's own first
  // choice is the pattern's.
  std::unique_ptr<re2::RE2> kvHead = compileRe(
      R"re((?m)^[ \t]*(?:-[ \t]+)?(?:export[ \t]+)?["']?([A-Za-z_][A-Za-z0-9_.\-]*)["']?[ \t]*([:=])[ \t]*)re");
};

const ShapePatterns& shapePats() {
  static const ShapePatterns p;
  return p;
}

// The end of the double-quoted string whose opening quote is at i (the
// offset of its closing quote), or npos when it is not closed before limit.
size_t stringEnd(std::string_view text, size_t i, size_t limit) {
  size_t j = i + 1;
  while (j < limit) {
    if (text[j] == '\\') {
      j += 2;
    } else if (text[j] == '"') {
      return j;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

// The bracket that closes the one at open (any closer closes any opener),
// strings skipped; npos when none lies within the reach.
size_t closer(std::string_view text, size_t open) {
  const size_t limit = std::min(text.size(), open + kBlockReach + 1);
  int depth = 0;
  for (size_t i = open; i < limit; ++i) {
    char c = text[i];
    if (c == '"') {
      size_t e = stringEnd(text, i, text.size());
      if (e == std::string_view::npos) return e;
      i = e;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool schemeWord(std::string_view w) {
  if (lowerASCII(w) == "aws4-hmac-sha256") return true;
  if (w.empty()) return false;
  for (char c : w) {
    if (!isAlpha(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

std::vector<span> authSpans(std::string_view text, std::vector<range>& covered, const Hints* h) {
  std::vector<span> out;
  const ShapePatterns& p = shapePats();
  eachMatchIn(*p.auth, text, Hints::windows(text, h, Hints::kAuthHeader), [&](const Groups& g) {
    if (!schemeWord(g[1])) return;
    covered.push_back(range{offsetIn(text, g[1]), endIn(text, g[1])});
    const std::string first = lowerASCII(g[1]);
    size_t start = offsetIn(text, g[3]);
    if (inList(kParamSchemes, first)) {
      size_t lineEnd = text.find('\n', start);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      std::string_view rest = text.substr(start, lineEnd - start);
      Groups word(1);
      if (matchIn(*p.authWord, text, start, lineEnd, re2::RE2::UNANCHORED, word))
        rest = text.substr(start, offsetIn(text, word[0]) - start);
      rest = trimRight(rest, " \t\r\"'");
      if (!rest.empty()) out.push_back(spanOf(text, rest, kind::kAuthCredential));
      return;
    }
    while (true) {
      size_t e = start;
      while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '\r' &&
             text[e] != '\n')
        ++e;
      std::string_view cred = trimRight(text.substr(start, e - start), "\"'}])");
      if (cred.empty()) return;
      out.push_back(spanOf(text, cred, kind::kAuthCredential));
      if (!cred.ends_with(',')) return;
      Groups n(3);
      if (!matchIn(*p.nextScheme, text.substr(e), 0, text.size() - e, re2::RE2::ANCHOR_START, n))
        return;
      const std::string next = lowerASCII(n[1]);
      if (next != first && !inList(kListSchemes, next)) return;
      covered.push_back(range{offsetIn(text, n[1]), endIn(text, n[1])});
      start = offsetIn(text, n[2]);
    }
  });
  return out;
}

std::vector<span> emptyUserSpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  eachMatchIn(*shapePats().emptyUser, text, Hints::windows(text, h, Hints::kScheme),
              [&](const Groups& g) { out.push_back(spanOf(text, g[1], kind::kURLCredential)); });
  return out;
}

std::vector<span> registrySpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  eachMatchIn(*shapePats().registry, text,
              Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kColon),
              [&](const Groups& g) { out.push_back(spanOf(text, g[1], kind::kRegistryToken)); });
  return out;
}

bool goStruct(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size() && isWhite(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= text.size()) return false;
  if (text[i] == '{') return true;
  size_t k = i;
  while (k < text.size() && (isAlnum(static_cast<unsigned char>(text[k])) || text[k] == '_')) ++k;
  if (k == i) return false;
  while (k < text.size() && isBlank(static_cast<unsigned char>(text[k]))) ++k;
  return k < text.size() && text[k] == ':';
}

void jsonStrings(std::string_view text, size_t from, size_t to, std::vector<span>& out) {
  for (size_t i = from; i < to; ++i) {
    if (text[i] != '"') continue;
    size_t e = stringEnd(text, i, to);
    if (e == std::string_view::npos) return;
    size_t k = e + 1;
    while (k < text.size() && isBlank(static_cast<unsigned char>(text[k]))) ++k;
    const bool key = k < text.size() && text[k] == ':';
    if (!key && e > i + 1) out.push_back(span{i + 1, e, kind::kSecretValue});
    i = e;
  }
}

namespace {

// Whether the ':' at at may stand between a quoted key and the bracket it
// opens: a '"' ends the key before it, and after it, over blanks, comes the
// bracket or the "[]" or "map[" of a Go type.
bool opensAfterKey(std::string_view text, size_t at) {
  const size_t key = lastNonBlankBefore(text, at);
  if (key == std::string_view::npos || text[key] != '"') return false;
  const size_t next = firstNonBlankFrom(text, at + 1);
  return next < text.size() && inSet(text[next], "[{(m");
}

// Whether the '[' at at may open a pair of strings: a '"' follows it.
bool opensPair(std::string_view text, size_t at) {
  const size_t next = firstNonBlankFrom(text, at + 1);
  return next < text.size() && text[next] == '"';
}

// Whether the ':' at at may come before a YAML block indicator.
bool beforeBlockSign(std::string_view text, size_t at) {
  const size_t next = firstNonBlankFrom(text, at + 1);
  return next < text.size() && (text[next] == '|' || text[next] == '>');
}

}  // namespace

std::vector<span> jsonSpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  const ShapePatterns& p = shapePats();
  const auto ws = Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kQuote);
  const auto opened =
      windowsWith(text, ws, ":", [&](size_t at) { return opensAfterKey(text, at); });
  eachMatchIn(*p.jsonOpener, text, opened, [&](const Groups& g) {
    if (!record::SecretName(g[1])) return;
    const size_t open = offsetIn(text, g[2]);
    if (goStruct(text, open)) return;
    const size_t close = closer(text, open);
    if (close == std::string_view::npos) return;
    jsonStrings(text, open + 1, close, out);
  });
  const auto pairs = windowsWith(text, ws, "[", [&](size_t at) { return opensPair(text, at); });
  eachMatchIn(*p.jsonPair, text, pairs, [&](const Groups& g) {
    if (record::SecretName(g[1]) && !g[2].empty())
      out.push_back(spanOf(text, g[2], kind::kSecretValue));
  });
  return out;
}

std::vector<span> yamlBlocks(std::string_view text, std::vector<range>& covered, const Hints* h) {
  std::vector<span> out;
  size_t lastEnd = 0;
  bool taken = false;
  eachMatchIn(*shapePats().yamlKey, text,
              windowsWith(text, Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kBlockSign),
                          ":", [&](size_t at) { return beforeBlockSign(text, at); }),
              [&](const Groups& g) {
                if (!record::SecretName(g[2])) return;
                const range indicator{offsetIn(text, g[3]), endIn(text, g[3])};
                if (taken && offsetIn(text, g[0]) < lastEnd) {
                  covered.push_back(indicator);
                  return;
                }
                const size_t indent = g[1].size();
                size_t pos = endIn(text, g[0]);
                size_t first = std::string_view::npos, last = 0;
                while (pos < text.size()) {
                  // pos is at the line break that ends the previous line.
                  size_t ls = pos + 1;
                  if (ls > text.size()) break;
                  size_t le = text.find('\n', ls);
                  if (le == std::string_view::npos) le = text.size();
                  std::string_view line = text.substr(ls, le - ls);
                  if (trimLeft(line, " \t\r\v\f").empty()) {
                    pos = le;
                    if (le == text.size()) break;
                    continue;
                  }
                  size_t lead = 0;
                  while (lead < line.size() && isBlank(static_cast<unsigned char>(line[lead])))
                    ++lead;
                  if (lead <= indent) break;
                  if (first == std::string_view::npos) first = ls;
                  last = le;
                  pos = le;
                  if (le == text.size()) break;
                }
                if (first == std::string_view::npos) return;
                out.push_back(span{first, last, kind::kBlockSecret});
                covered.push_back(indicator);
                lastEnd = last;
                taken = true;
              });
  return out;
}

std::vector<span> envLineSpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  const ShapePatterns& p = shapePats();
  eachMatchByHead(*p.envLine, *p.envHead, text,
                  Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kEquals),
                  [&](std::string_view m, const Groups& g, size_t headEnd) {
                    if (!record::SecretName(g[1])) return;
                    std::string_view v =
                        trimRight(text.substr(headEnd, endIn(text, m) - headEnd), " \t\r");
                    if (v.empty() || markPrefixed(v)) return;
                    out.push_back(spanOf(text, v, kind::kEnvSecret));
                  });
  return out;
}

bool endsInSecretWord(std::string_view lowerKey) {
  for (std::string_view e : kSecretEndings) {
    if (lowerKey.ends_with(e)) return true;
  }
  return false;
}

bool secretEndingName(std::string_view name) {
  std::string low = lowerASCII(name);
  return record::SecretName(low) && endsInSecretWord(low);
}

namespace {

// Whether s holds, in any case, one of the words every strict secret name
// holds: pass, pw, secret, token, key, auth, cred.
bool holdsSecretWord(std::string_view s) {
  auto at = [&](size_t i, std::string_view w) { return foldedAt(s, i, w); };
  for (size_t i = 0; i < s.size(); ++i) {
    switch (lowerByte(static_cast<unsigned char>(s[i]))) {
      case 'p':
        if (at(i, "pass") || at(i, "pw")) return true;
        break;
      case 's':
        if (at(i, "secret")) return true;
        break;
      case 't':
        if (at(i, "token")) return true;
        break;
      case 'k':
        if (at(i, "key")) return true;
        break;
      case 'a':
        if (at(i, "auth")) return true;
        break;
      case 'c':
        if (at(i, "cred")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool keyByteKV(unsigned char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }

// The key the key-value pattern would take on a line, or an empty view. The
// pattern's sign is the line's first ":" or "=" (nothing before it may hold
// one), and between key and sign stand only an optional quote and blanks.
// Before the key stand only blanks, a quote, a list dash or "export" and
// blanks, so the key is the whole run of key bytes that ends there.
std::string_view kvKey(std::string_view line) {
  const size_t sign = firstOf(line, ":=");
  if (sign == std::string_view::npos) return {};
  size_t e = sign;
  while (e > 0 && isBlank(static_cast<unsigned char>(line[e - 1]))) --e;
  if (e > 0 && (line[e - 1] == '"' || line[e - 1] == '\'')) --e;
  size_t b = e;
  while (b > 0 && keyByteKV(static_cast<unsigned char>(line[b - 1]))) --b;
  return line.substr(b, e - b);
}

// The lines of the windows (each begun at a line's start) whose key could
// be a secret name: on any other line the pattern's finding is refused, so
// it is not run there. Matches never cross a line, so reading line by line
// finds what reading the window does.
std::vector<range> keyedLines(std::string_view text, const std::vector<range>& ws) {
  std::vector<range> out;
  for (const range& w : ws) {
    size_t ls = w.start;
    while (ls <= w.end) {
      size_t le = text.find('\n', ls);
      if (le == std::string_view::npos || le > w.end) le = w.end;
      const std::string_view key = kvKey(text.substr(ls, le - ls));
      if (holdsSecretWord(key) && record::SecretName(lowerASCII(key)))
        out.push_back(range{ls, le});
      ls = le + 1;
    }
  }
  return out;
}

}  // namespace

std::vector<span> kvSpans(std::string_view text, const Hints* h) {
  std::vector<span> out;
  const ShapePatterns& p = shapePats();
  eachMatchByHead(
      *p.kvLine, *p.kvHead, text,
      keyedLines(
          text, Hints::windows(text, h, Hints::kSecretWords, 0, 0, Hints::kEquals | Hints::kColon)),
      [&](std::string_view m, const Groups& g, size_t headEnd) {
        std::string key = lowerASCII(g[1]);
        if (!record::SecretName(key) || key == "authorization" || key == "proxy-authorization")
          return;
        for (char& c : key) {
          if (c == '-') c = '_';
        }
        if (!endsInSecretWord(key)) return;
        std::string_view v = text.substr(headEnd, endIn(text, m) - headEnd);
        if (size_t h = v.find(" #"); h != std::string_view::npos) v = v.substr(0, h);
        if (size_t h = v.find("\t#"); h != std::string_view::npos) v = v.substr(0, h);
        v = trimRight(v, " \t\r");
        if (v.ends_with(',')) v.remove_suffix(1);
        v = trimRight(v, " \t");
        if (v.empty() || firstOf(v, " \t") == std::string_view::npos || markPrefixed(v))
          return;
        if (std::string_view("\"'[{<>$=*&|!%").find(v[0]) != std::string_view::npos) return;
        if (firstOf(v, "()<>*") != std::string_view::npos) return;
        if (has(v, " + ") || has(v, "//") || has(v, "&&") || has(v, "||")) return;
        if (v.ends_with('{') || v.ends_with(';') || v.ends_with(',')) return;
        out.push_back(spanOf(text, v, kind::kEnvSecret));
      });
  return out;
}

}  // namespace quillmoor::scrub
