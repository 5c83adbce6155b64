// Not-a-secret rules: placeholders, template expressions, type names, a
// variable handed on under its own name, environment reads, numbers under
// quantity keys, timestamps under time keys, paths under path keys, samples
// and masks. notSecret is the veto every detector's span passes.
#include <array>

#include "base/utf8.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

// Entries must be lower case and at most 16 bytes, because quantityKey compares whole lower-cased
// words held in a 16-byte buffer. "count" matches max_count but not account.
constexpr std::array<std::string_view, 22> kQuantityWords = {
    "max",     "min",      "num",     "count",  "size",   "len",   "length", "limit",
    "ttl",     "expires",  "expiry",  "budget", "bucket", "rate",  "usage",  "total",
    "timeout", "interval", "retries", "offset", "index",  "tokens"};
// Compared with the lower-cased first token of a one-word value, so NULL and String match as well.
constexpr std::array<std::string_view, 15> kPlainNonValues = {
    "none", "null",    "nil",    "false", "true",    "required", "undefined", "string",
    "int",  "integer", "number", "bool",  "boolean", "object",   "array"};
constexpr std::array<std::string_view, 7> kTimeWords = {
    "expires", "expiry", "expire", "expiration", "issued", "created", "updated"};
// Any of these words in a key makes epochKept strict, except that "key" directly followed by "id"
// is taken as the pair key_id.
constexpr std::array<std::string_view, 13> kPasswordFamily = {
    "pass", "passwd",     "password",    "pwd",  "pw",     "secret",    "token",
    "key",  "credential", "credentials", "auth", "apikey", "passphrase"};
constexpr std::array<std::string_view, 4> kMounts = {"/run/secrets/", "/var/run/secrets/",
                                                     "/etc/secrets/", "/mnt/secrets/"};

// Patterns ending in $ go through full and must take the whole text. Those with only a leading ^
// go through prefixMatch, so the caller can judge what follows the match. pair has no ^, since
// quantityPairs anchors it anew at each position.
struct VetoPatterns {
  // Placeholders, tried in this order.
  std::unique_ptr<re2::RE2> angle = compileRe(R"re(^<[a-z][a-z_\-]{0,30}>)re");
  std::unique_ptr<re2::RE2> percent = compileRe(R"re(^%[A-Z_]+%)re");
  std::unique_ptr<re2::RE2> braced = compileRe(R"re(^\$\{[A-Z_]+\})re");
  std::unique_ptr<re2::RE2> dollar = compileRe(R"re(^\$[A-Z_]+)re");
  std::unique_ptr<re2::RE2> tmpl = compileRe(R"re(^\{\{-?[ \t]+[^{}\n]{1,80}?[ \t]+-?\}\})re");
  // Takes an opening with a key and colon, such as {{pw: x}}, which lacks the inner blanks that
  // tmpl asks for.
  std::unique_ptr<re2::RE2> tmplKey = compileRe(R"re(^\{\{[ \t]*[A-Za-z_]\w*[ \t]*:)re");
  std::unique_ptr<re2::RE2> operators = compileRe(R"re(^[=:!<>]+$)re");
  std::unique_ptr<re2::RE2> keyLine = compileRe(R"re(^[A-Za-z_][\w.\-]*:$)re");
  // Checks the shape only, not the range of month or day, and a numeric zone offset does not
  // match.
  std::unique_ptr<re2::RE2> date = compileRe(R"re(^\d{4}-\d{2}-\d{2}(?:[T ][\d:.]+Z?)?$)re");
  std::unique_ptr<re2::RE2> sample = compileRe(R"re(^(?i:your[-_][a-z0-9_-]*[-_]here)$)re");
  std::unique_ptr<re2::RE2> epochSized = compileRe(R"re(^[0-9]{9,13}$)re");
  std::unique_ptr<re2::RE2> mask = compileRe(R"re(^(?:\*{8,}|•{8,}|#{8,})$)re");
  // Ten digits starting with 1 are Unix seconds from 2001 to 2033; thirteen are the same span in
  // milliseconds.
  std::unique_ptr<re2::RE2> epoch = compileRe(R"re(^1[0-9]{9}$|^1[0-9]{12}$)re");
  std::unique_ptr<re2::RE2> pair =
      compileRe(R"re(([A-Za-z_][A-Za-z0-9_.\-]*)=[0-9]{1,9}(?:\.[0-9]+)?(?:[ \t]+|$))re");
  std::unique_ptr<re2::RE2> erb = compileRe(
      R"re(^<%=?[ \t]*(?:ENV\[(?:"[A-Za-z0-9_]+"|'[A-Za-z0-9_]+')\]|ENV\.fetch\((?:"[A-Za-z0-9_]+"|'[A-Za-z0-9_]+')\))[ \t]*-?%>$)re");
  // The getter calls take one quoted name or upper-case constant, so a call with a default value
  // as second argument does not match.
  std::unique_ptr<re2::RE2> envRead = compileRe(
      R"re(^(?:(?:os\.Getenv|os\.getenv|System\.getenv|Getenv|getenv|env\.get|os\.environ\.get|ENV\.fetch|std::env::var|env)\((?:"[A-Za-z0-9_.\-]+"|'[A-Za-z0-9_.\-]+'|[A-Z][A-Z0-9_]*)\)|(?:ENV|os\.environ|process\.env)\[(?:"[A-Za-z0-9_.\-]+"|'[A-Za-z0-9_.\-]+')\]|process\.env\.[A-Za-z_][A-Za-z0-9_]*|len\([A-Za-z_][A-Za-z0-9_.]*\))[)\]]*[,;]?$)re");
  // Arguments may only be dotted names, optionally sliced or spread, so a call holding a string
  // literal does not match.
  std::unique_ptr<re2::RE2> call = compileRe(
      R"re(^[A-Za-z_][A-Za-z_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*\((?:[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*(?:\[[A-Za-z0-9_:]*\])?(?:\.\.\.)?(?:,[ \t]*[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*(?:\[[A-Za-z0-9_:]*\])?(?:\.\.\.)?)*)?\))re");
  // The colon is required: cfg.key[:8] matches, cfg.key[8] does not.
  std::unique_ptr<re2::RE2> index = compileRe(
      R"re(^[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*\[(?:[A-Za-z_][A-Za-z0-9_]*)?:[A-Za-z0-9_]*\])re");
};

const VetoPatterns& vetoPats() {
  static const VetoPatterns p;
  return p;
}

// PartialMatch accepts a match anywhere, so the whole-text test rests on the ^ and $ inside the
// pattern passed in.
bool full(const re2::RE2& re, std::string_view s) { return re2::RE2::PartialMatch(s, re); }

// The length of re's match at the start of s, or npos.
size_t prefixMatch(const re2::RE2& re, std::string_view s) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), re2::RE2::ANCHOR_START, &m, 1))
    return std::string_view::npos;
  return m.size();
}

// Bytes that would carry a placeholder's word further. In $HOMEdir the match ends after $HOME and
// the "d" refuses it, while the slash in $HOME/x does not.
bool gluedByte(unsigned char c) { return isAlnum(c) || c == '_' || c == '+' || c == '-'; }

// The cut at white space comes before the trimming, so a value with a leading blank yields an
// empty token.
std::string_view firstToken(std::string_view v) {
  size_t e = firstOf(v, " \t\r\n");
  std::string_view t = e == std::string_view::npos ? v : v.substr(0, e);
  return trim(t, "\"'`,;");
}

bool equalFoldNoUnderscore(std::string_view a, std::string_view b) {
  std::string x, y;
  for (char c : a) {
    if (c != '_') x.push_back(static_cast<char>(lowerByte(static_cast<unsigned char>(c))));
  }
  for (char c : b) {
    if (c != '_') y.push_back(static_cast<char>(lowerByte(static_cast<unsigned char>(c))));
  }
  return x == y;
}

}  // namespace

// The length floor and the need for a digit or both cases keep ordinary words out: "abcdefgh"
// fails, "abcdefg1" passes. Text holding kMarkPrefix fails whatever else it has.
bool secretWord(std::string_view s) {
  if (s.size() < 8 || has(s, kMarkPrefix)) return false;
  bool digit = false, upper = false, lower = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    digit |= isDigit(c);
    upper |= isUpper(c);
    lower |= isLower(c);
  }
  return digit || (upper && lower);
}

bool identOnly(std::string_view s) {
  if (s.empty() || isDigit(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlnum(c) && c != '_') return false;
  }
  return true;
}

bool mixedClasses(std::string_view s) {
  bool lower = false, upper = false, digit = false, other = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isLower(c)) {
      lower = true;
    } else if (isUpper(c)) {
      upper = true;
    } else if (isDigit(c)) {
      digit = true;
    } else if (c != ' ') {
      other = true;
    }
  }
  const int classes = lower + upper + digit + other;
  // Two classes alone are not enough: "abc-def" has lower case and punctuation but no digit or
  // upper case, so it fails, while "abc1" passes.
  return classes >= 2 && (digit || (upper && lower));
}

bool isDate(std::string_view s) { return full(*vetoPats().date, s); }

size_t oddSpaceAt(std::string_view s) {
  if (s.empty() || static_cast<unsigned char>(s[0]) < 0x80) return 0;
  size_t size = 1;
  char32_t r = base::utf8::Decode(s, &size);
  // The size test turns a one-byte result into 0, so a lone lead byte is not taken for a space.
  return oddSpace(r) && size > 1 ? size : 0;
}

// The offset is one past the space's last byte. The sequences are the UTF-8 forms of U+00A0,
// U+2007, U+202F and U+3000.
bool oddSpaceEndsAt(std::string_view s, size_t at) {
  if (at > s.size()) return false;
  if (at >= 2 && s.substr(at - 2, 2) == "\xC2\xA0") return true;
  if (at < 3) return false;
  std::string_view t = s.substr(at - 3, 3);
  return t == "\xE2\x80\x87" || t == "\xE2\x80\xAF" || t == "\xE3\x80\x80";
}

bool placeholderAt(std::string_view s) {
  // A command substitution counts from its opening alone; no closing parenthesis is looked for.
  if (s.starts_with("$(")) return true;
  // Each pattern below opens with one of these bytes.
  if (s.empty() || (s[0] != '<' && s[0] != '%' && s[0] != '$' && s[0] != '{')) return false;
  const VetoPatterns& p = vetoPats();
  for (const re2::RE2* re :
       {p.angle.get(), p.percent.get(), p.braced.get(), p.dollar.get(), p.tmpl.get()}) {
    size_t n = prefixMatch(*re, s);
    if (n == std::string_view::npos) continue;
    // The five openings exclude one another, so the first match settles the answer.
    return n == s.size() || !gluedByte(static_cast<unsigned char>(s[n]));
  }
  return false;
}

// Walks back over blanks, one or two operators, then blanks and quotes, and takes the key bytes
// before them. For "db.pass" := x with start at x, it stops at the opening quote and gives
// db.pass. The result points into text and must not outlive it.
std::string_view keyBefore(std::string_view text, size_t start) {
  size_t i = std::min(start, text.size());
  while (i > 0 && isBlank(static_cast<unsigned char>(text[i - 1]))) --i;
  size_t ops = 0;
  while (i > 0 && ops < 2 && (text[i - 1] == '=' || text[i - 1] == ':')) --i, ++ops;
  // Without an operator the word before is not a key, so "word 5" gives an empty one.
  if (ops == 0) return {};
  while (i > 0 && (isBlank(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '"' ||
                   text[i - 1] == '\''))
    --i;
  size_t end = i;
  while (i > 0) {
    auto c = static_cast<unsigned char>(text[i - 1]);
    if (!isAlnum(c) && c != '_' && c != '.' && c != '-') break;
    --i;
  }
  return text.substr(i, end - i);
}

std::vector<std::string> keyWords(std::string_view key) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // built.
    cur.clear();
  };
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      flush();
      continue;
    }
    // Splits only where lower case meets upper: maxTokens gives max and tokens, HTTPServer stays
    // one word. quantityKey repeats this rule, so the two must change together.
    if (isUpper(c) && i > 0 && isLower(static_cast<unsigned char>(key[i - 1]))) flush();
    cur.push_back(static_cast<char>(lowerByte(c)));
  }
  flush();
  return out;
}

bool quantityKey(std::string_view key) {
  // The words of keyWords, each compared as it ends: none of the quantity
  // words is longer than the room, so a longer word is none of them.
  key = trim(key, "-");
  char room[16];
  size_t n = 0;
  bool over = false;
  auto ends = [&] {
    const bool hit = n > 0 && !over && inList(kQuantityWords, std::string_view(room, n));
    n = 0;
    over = false;
    return hit;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c == ' ' || c == '-' || c == '.' || c == '_') {
      if (ends()) return true;
      continue;
    }
    // ends() must stay last in this condition because it resets the word; tested earlier, it would
    // cut the word at every byte.
    if (isUpper(c) && i > 0 && isLower(static_cast<unsigned char>(key[i - 1])) && ends())
      return true;
    if (n < sizeof room)
      room[n++] = static_cast<char>(lowerByte(c));
    else
      over = true;
  }
  // The last word has no separator after it, so it is judged here.
  return ends();
}

bool quantityPairs(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && isDigit(static_cast<unsigned char>(value[i]))) ++i;
  if (i > 0) {
    // Leading digits count as a bare amount only when a blank follows, so "12" and "12ab" are
    // refused.
    if (i == value.size() || !isBlank(static_cast<unsigned char>(value[i]))) return false;
    while (i < value.size() && isBlank(static_cast<unsigned char>(value[i]))) ++i;
  }
  std::string_view rest = value.substr(i);
  if (rest.empty()) return false;
  size_t pos = 0;
  Groups g(2);
  while (pos < rest.size()) {
    if (!matchIn(*vetoPats().pair, rest, pos, rest.size(), re2::RE2::ANCHOR_START, g)) return false;
    // One name that is no quantity refuses the whole value: "max=10 pw=2" gets past max and fails
    // at pw.
    if (!quantityKey(g[1]) || g[0].empty()) return false;
    pos = endIn(rest, g[0]);
  }
  return true;
}

bool pairsOfAmounts(std::string_view value, std::string_view key) {
  if (!quantityPairs(value)) return false;
  // A bare leading number belongs to the key before the value, so "3 max=1" passes under retries
  // but not under password.
  if (!value.empty() && isDigit(static_cast<unsigned char>(value[0])))
    return !key.empty() && quantityKey(key);
  return true;
}

// Without a password word in the key, any number of 9 to 13 digits is kept. Otherwise a time word
// is needed too: token_expires_at with 1700000000 collects only "token" and fits epoch, so it is
// kept, while api_key_expires_at collects "key" and is refused.
bool epochKept(std::string_view key, std::string_view token) {
  if (!full(*vetoPats().epochSized, token)) return false;
  auto words = keyWords(trim(key, "-"));
  bool timeSeen = false;
  std::vector<std::string> collected;
  for (size_t i = 0; i < words.size(); ++i) {
    if (inList(kTimeWords, words[i])) timeSeen = true;
    if (words[i] == "key" && i + 1 < words.size() && words[i + 1] == "id") {
      collected.emplace_back("key_id");
      ++i;
    } else if (inList(kPasswordFamily, words[i])) {
      collected.push_back(words[i]);
    }
  }
  if (collected.empty()) return true;
  if (!timeSeen) return false;
  for (const auto& w : collected) {
    if ((w != "token" && w != "key_id") || !full(*vetoPats().epoch, token)) return false;
  }
  return true;
}

bool keyIsPathy(std::string_view key) {
  // The key in lower case with '-' and '.' read as '_', compared in place.
  auto folded = [](char ch) {
    const char c = static_cast<char>(lowerByte(static_cast<unsigned char>(ch)));
    return c == '-' || c == '.' ? '_' : c;
  };
  auto endsWith = [&](std::string_view end) {
    if (key.size() < end.size()) return false;
    const size_t from = key.size() - end.size();
    for (size_t i = 0; i < end.size(); ++i) {
      if (folded(key[from + i]) != end[i]) return false;
    }
    return true;
  };
  // The size tests turn endsWith into equality, so ssh-key passes and my_ssh_key does not.
  if (key.size() == 7 && endsWith("ssh_key")) return true;
  if (key.size() == 9 && endsWith("pathtokey")) return true;
  for (std::string_view end :
       {"_file", "_path", "_dir", "_folder", "_url", "_uri", "keyfile", "keypath"}) {
    if (endsWith(end)) return true;
  }
  return false;
}

bool startsAsPath(std::string_view v) {
  for (std::string_view p : {"/", "./", "../", "~/", "\\\\"}) {
    if (v.starts_with(p)) return true;
  }
  return v.size() >= 3 && isAlpha(static_cast<unsigned char>(v[0])) && v[1] == ':' &&
         (v[2] == '/' || v[2] == '\\');
}

bool randomSegment(std::string_view v) {
  for (auto [piece, at] : splitAny(v, "/\\")) {
    (void)at;
    // Only pieces of twelve bytes or more can count as random; "aB3dE5fG7hJ9" is exactly twelve.
    if (piece.size() > 11 && !nameLike(piece) && !identLike(piece) && mixedClasses(piece))
      return true;
  }
  return false;
}

// A mount path tells where a secret lies and is not the secret itself, unless one of its segments
// looks random.
bool mountedSecret(std::string_view v) {
  for (std::string_view m : kMounts) {
    if (v.starts_with(m)) return !randomSegment(v);
  }
  return false;
}

std::pair<std::string_view, bool> lookAheadWindow(std::string_view text, size_t at) {
  at = std::min(at, text.size());
  std::string_view w = text.substr(at, 256);
  size_t nl = w.find('\n');
  if (nl != std::string_view::npos) return {w.substr(0, nl), true};
  // The flag says whether the end of the line was seen. With no newline, 256 remaining bytes give
  // true and 300 give false.
  return {w, text.size() - at <= 256};
}

bool tailOK(std::string_view tail) {
  std::string_view t = trimSpace(tail);
  if (t.empty()) return true;
  // One of these first bytes settles it and the rest is not read, so ") + 1" passes.
  if (std::string_view(",;)]}").find(t[0]) != std::string_view::npos) return true;
  if (!t.starts_with("//") && !t.starts_with("#")) return false;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && isWhite(static_cast<unsigned char>(t[i]))) ++i;
    size_t k = i;
    while (k < t.size() && !isWhite(static_cast<unsigned char>(t[k]))) ++k;
    std::string_view w = trim(t.substr(i, k - i), ".,;:!?()[]{}\"'`");
    // A comment may itself carry a value: "// fallback Sup3rS3cret" is refused at its last word,
    // while plain lower-case words pass.
    if (w.size() > 7 && (secretWord(w) || mixedClasses(w))) return false;
    i = k;
  }
  return true;
}

bool exactPlaceholder(std::string_view s) {
  // This tag may hold blanks, so it is tested before the line is cut at its first blank.
  if (full(*vetoPats().erb, s)) return true;
  std::string_view t = trimLeft(s, " \t");
  size_t e = firstOf(t, " \t");
  std::string_view word = e == std::string_view::npos ? t : t.substr(0, e);
  std::string_view rest = e == std::string_view::npos ? std::string_view() : t.substr(e);
  return full(*vetoPats().envRead, trim(word, "\"'")) && tailOK(rest);
}

bool safeCode(std::string_view s) {
  std::string_view t = trimSpace(s);
  size_t n = prefixMatch(*vetoPats().call, t);
  if (n == std::string_view::npos) n = prefixMatch(*vetoPats().index, t);
  if (n == std::string_view::npos) return false;
  // The tail decides: cfg.key[:8] // slice passes, while a call followed by a plus sign fails.
  return tailOK(t.substr(n));
}

bool looksChosen(std::string_view s) {
  if (mixedClasses(s)) return true;
  bool letter = false, other = false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlpha(c)) {
      letter = true;
    } else if (!isDigit(c) && c != '-' && c != '_') {
      other = true;
    }
  }
  // Catches letters with punctuation that mixedClasses lets go: "hunter.two" passes, but
  // "hunter_two" does not, as '-' and '_' are common in plain names.
  return letter && other;
}

// Relies on notSecret having checked that start < end <= text.size(). The rules above the second
// test of multi can see several words; those below it see a single one.
bool notAValue(std::string_view text, size_t start, size_t end) {
  std::string_view value = text.substr(start, end - start);
  std::string_view tok = firstToken(value);
  std::string lowTok = lowerASCII(tok);
  std::string_view trimmed = trimSpace(value);
  const bool multi = firstOf(trimmed, " \t\r\n") != std::string_view::npos;
  std::string_view key = keyBefore(text, start);
  std::string lowKey = lowerASCII(key);

  if (!multi && inList(kPlainNonValues, lowTok)) return true;
  // A value equal to its key may still be real, so a closing bracket or comma must follow to show
  // a variable being handed on.
  if (!multi && !key.empty() && identOnly(tok) && equalFoldNoUnderscore(tok, key)) {
    size_t i = end;
    while (i < text.size() && isBlank(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == ')' || text[i] == ',' || text[i] == '}')) return true;
  }
  if (!multi && (lowTok == "bearer" || lowTok == "basic") && lowKey.ends_with("type")) return true;
  // Each pattern below is tried only where the bytes its every match holds
  // stand.
  if (tok.ends_with(':') && full(*vetoPats().keyLine, tok)) {
    // The token must stand first on its line to be the next key rather than this key's value.
    size_t i = start;
    while (i > 0 && isBlank(static_cast<unsigned char>(text[i - 1]))) --i;
    if (i == 0 || text[i - 1] == '\n') return true;
  }
  auto [rest, whole] = lookAheadWindow(text, start);
  // A line whose end was not seen may go on with more, so the environment rules get nothing to
  // match.
  if (!whole) rest = {};
  std::string_view r = trimSpace(rest);
  if (r.starts_with("<%") && full(*vetoPats().erb, r)) return true;
  {
    size_t e = firstOf(r, " \t");
    std::string_view word = trim(e == std::string_view::npos ? r : r.substr(0, e), "\"'");
    const bool envShaped = word.find('(') != std::string_view::npos ||
                           word.find('[') != std::string_view::npos || has(word, "process.env.");
    // The search for a blank keeps os.getenv("API_KEY") or "abc" from being dropped on its first
    // word alone.
    if (envShaped && full(*vetoPats().envRead, word) && value.find(' ') == std::string_view::npos)
      return true;
  }
  // Pairs may be separated by blanks, so this must run before values of several words are turned
  // away.
  if (pairsOfAmounts(trimmed, key)) return true;
  if (multi) return false;
  // Ten bytes is the shortest possible match, "your--here".
  if (tok.size() >= 10 && (tok[0] == 'y' || tok[0] == 'Y') && full(*vetoPats().sample, tok))
    return true;
  // 0xE2 is the first UTF-8 byte of the bullet in mask.
  if (!tok.empty() &&
      (tok[0] == '*' || tok[0] == '#' || static_cast<unsigned char>(tok[0]) == 0xE2) &&
      full(*vetoPats().mask, tok))
    return true;
  if (lowKey.ends_with("_at") || lowKey.ends_with("_date") || lowKey.ends_with("_time") ||
      has(lowKey, "expire")) {
    if (isDate(tok) || epochKept(key, tok)) return true;
  }
  if (!key.empty() && keyIsPathy(key) && !randomSegment(tok)) {
    if (startsAsPath(tok)) return true;
    std::string lt = lowerASCII(tok);
    // An '@' can mean a login inside the address and an '=' a query value, so either one stops
    // this rule.
    if ((lowKey.ends_with("_url") || lowKey.ends_with("_uri")) &&
        (lt.starts_with("http://") || lt.starts_with("https://")) && !has(tok, "@") &&
        !has(tok, "="))
      return true;
  }
  return mountedSecret(tok);
}

// True means the span is dropped. The placeholder and operator rules hold for every kind but
// kKnownSecret; the rules that weigh key and value run for three kinds only.
bool notSecret(std::string_view text, size_t start, size_t end, std::string_view kind) {
  if (start >= end || end > text.size() || kind == kind::kKnownSecret) return false;
  // Runs to the end of text, not of the span, so a placeholder is recognised even when the span
  // cuts it short.
  std::string_view from = text.substr(start);
  if (placeholderAt(from)) return true;
  if (from.starts_with("{{") && prefixMatch(*vetoPats().tmplKey, from) != std::string_view::npos)
    return true;
  std::string_view s = text.substr(start, end - start);
  if (std::string_view("=:!<>").find(s[0]) != std::string_view::npos &&
      full(*vetoPats().operators, s))
    return true;
  if (kind != kind::kEnvSecret && kind != kind::kSecretFlag && kind != kind::kSecretValue)
    return false;
  if (notAValue(text, start, end)) return true;
  // Under a quantity key only numbers of up to nine digits are dropped, so max_count=12345 goes
  // and password=12345 stays.
  if (s.size() <= 9 && allOf(s, isDigit)) {
    std::string_view key = keyBefore(text, start);
    if (!key.empty() && quantityKey(key)) return true;
  }
  return false;
}

}  // namespace quillmoor::scrub
