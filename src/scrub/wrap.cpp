// Keys wrapped over lines: a token broken at a line end and continued at the
// start of the next lines, and a base64 or hex key printed as a column of
// equal-width lines. The fragments are joined, judged as one key, and every
// fragment is marked where it stands, so line breaks and indentation stay.
#include <array>
#include <bit>
#include <cstring>

#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

// The documented prefixes of GitHub's personal access, OAuth, server-to-
// server, user-to-server and fine-grained tokens, GitLab's personal access
// tokens, model vendors' secret keys, Stripe's live and test secret keys,
// Slack's bot and user tokens, AWS access key ids, Google API keys, npm
// access tokens and Shopify admin access tokens.
constexpr std::array<std::string_view, 15> kVendorPrefixes = {
    "ghp_",     "gho_",  "ghs_",  "ghu_", "github_pat_", "glpat-", "sk-",   "sk_live_",
    "sk_test_", "xoxb-", "xoxp-", "AKIA", "AIza",        "npm_",   "shpat_"};

struct WrapPatterns {
  std::unique_ptr<re2::RE2> uuid = compileRe(
      R"re(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)re");
  std::unique_ptr<re2::RE2> hexTail = compileRe(R"re(^[A-Za-z][A-Za-z0-9]*[-_][0-9a-f]{8,}$)re");
};

const WrapPatterns& wrapPats() {
  static const WrapPatterns p;
  return p;
}

struct Line {
  std::string_view text;
  size_t at;
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> out;
  // Room for a line every 32 bytes at once: most texts need no more, and
  // growing the list line by line costs a copy at every doubling.
  out.reserve(text.size() / 32 + 2);
  LineBreaks breaks(text);
  size_t from = 0;
  for (size_t end; (end = breaks.next()) != text.size(); from = end + 1)
    out.push_back(Line{text.substr(from, end - from), from});
  out.push_back(Line{text.substr(from), from});
  return out;
}

bool keyByte(unsigned char c) { return isAlnum(c) || c == '/' || c == '+' || c == '_' || c == '-'; }

// A byte of a key or of a token: a piece on either side of a line break that
// starts or ends in none of these joins nothing there.
bool joinByte(unsigned char c) { return keyByte(c) || c == '.' || c >= 0x80; }

size_t humps(std::string_view w) {
  size_t n = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    if (isUpper(static_cast<unsigned char>(w[i])) && isLower(static_cast<unsigned char>(w[i - 1])))
      ++n;
  }
  return n;
}

bool hasDigit(std::string_view w) {
  for (char c : w) {
    if (isDigit(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool vendorPrefixed(std::string_view w) {
  for (std::string_view p : kVendorPrefixes) {
    if (w.starts_with(p)) return true;
  }
  return false;
}

// The length of a list item's marker and the blanks after it at the start of
// s ("- ", "* ", "+ ", "> ", "12. ", "3) "), or 0. The pattern
// ^(?:[-*+>]|[0-9]+[.)])[ \t]+ read by hand: it is tried on every line.
size_t listMarker(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '*' || s[0] == '+' || s[0] == '>')) {
    i = 1;
  } else {
    while (i < s.size() && isDigit(static_cast<unsigned char>(s[i]))) ++i;
    if (i == 0 || i >= s.size() || (s[i] != '.' && s[i] != ')')) return 0;
    ++i;
  }
  const size_t marker = i;
  while (i < s.size() && isBlank(static_cast<unsigned char>(s[i]))) ++i;
  return i > marker ? i : 0;
}

// The quotes and separators that may follow a word before a line ends.
bool closerByte(char c) { return c == '"' || c == '\'' || c == ',' || c == ';' || c == '`'; }

// Where a line's last word ends: the line without its trailing blanks and
// carriage return, one continuation backslash (backslash tells whether there
// was one), and the quotes and separators after the word. The bytes are
// written out: it runs on every line.
size_t trailEnd(std::string_view line, bool& backslash) {
  size_t n = line.size();
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r')) --n;
  backslash = n > 0 && line[n - 1] == '\\';
  if (backslash) --n;
  while (n > 0 && closerByte(line[n - 1])) --n;
  return n;
}

bool hexDigest(std::string_view w) {
  return (w.size() == 32 || w.size() == 40 || w.size() == 64) && allOf(w, isHex);
}

// The last word of the line's first n bytes, n being trailEnd's answer, and
// where the run of key bytes that ends it starts (keyFrom, in the line).
runWord trailWord(std::string_view line, size_t n, bool backslash, size_t at, size_t& keyFrom) {
  runWord r;
  r.flag = backslash;
  std::string_view l = line.substr(0, n);
  size_t start = l.size();
  while (start > 0 && keyByte(static_cast<unsigned char>(l[start - 1]))) --start;
  keyFrom = start;
  start = wordStartBefore(l, start);
  while (start < l.size() && (l[start] == '"' || l[start] == '\'' || l[start] == '`')) ++start;
  r.text = l.substr(start);
  r.at = at + start;
  return r;
}

// Where a line's first word starts: past the blanks, a list marker and the
// opening quotes, in the line without its trailing carriage returns (l).
size_t leadStart(std::string_view line, std::string_view& l) {
  size_t i = 0;
  while (i < line.size() && isBlank(static_cast<unsigned char>(line[i]))) ++i;
  l = trimRight(line, "\r");
  if (i > l.size()) i = l.size();
  i += listMarker(l.substr(i));
  while (i < l.size() && (l[i] == '"' || l[i] == '\'' || l[i] == '`')) ++i;
  return i;
}

}  // namespace

runWord trailingRun(std::string_view line, size_t at) {
  bool backslash = false;
  const size_t n = trailEnd(line, backslash);
  size_t keyFrom = 0;
  return trailWord(line, n, backslash, at, keyFrom);
}

runWord leadingRun(std::string_view line, size_t at) {
  runWord r;
  std::string_view l;
  const size_t i = leadStart(line, l);
  const char* const p = l.data();
  const size_t n = l.size();
  size_t end = firstBlankFrom(l, i);
  if (end == n) {
    if (end > i && p[end - 1] == '\\') --end;
    r.flag = true;
  }
  const size_t wordEnd = end;
  while (end > i && closerByte(p[end - 1])) --end;
  if (end != wordEnd) r.flag = false;
  r.text = std::string_view(p + i, end - i);
  r.at = at + i;
  return r;
}

namespace {

// Whether neither scan starts anything at the last word of a line that ends
// in a byte of a key or a token, the first n bytes of the line as trailEnd
// reads them: the word ends in no value (see lineWords::trail), which a run
// starts at and which a join of values needs, and no token's prefix may open
// in it, which a token across the break needs, as the scans find tokens.
bool lastWordStartsNothing(std::string_view line, size_t n, bool backslash) {
  size_t keyFrom = 0;
  const runWord w = trailWord(line, n, backslash, 0, keyFrom);
  if (n - keyFrom >= 8 && (keyFrom == w.at || line[keyFrom - 1] == '=' || line[keyFrom - 1] == ':'))
    return false;
  return !record::TokenPrefixMayOpenIn(w.text);
}

}  // namespace

bool wrapStop(std::string_view line) {
  // Its last word is empty then, as the scans read it, or one that starts
  // nothing: no token starts on it, and no run.
  bool backslash = false;
  const size_t n = trailEnd(line, backslash);
  if (n != 0 && joinByte(static_cast<unsigned char>(line[n - 1])) &&
      !lastWordStartsNothing(line, n, backslash))
    return false;
  // A run from a line before goes on past a line only when that
  // line's first word is all of it.
  const runWord lead = leadingRun(line, 0);
  return lead.text.empty() || !lead.flag;
}

bool tokenLike(std::string_view w) {
  if (w.size() < 8 || firstOf(w, "=:/\\") != std::string_view::npos) return false;
  return hasDigit(w) || humps(w) >= 2;
}

bool keyLikeWord(std::string_view w) {
  w = trimRight(w, "=");
  return !w.empty() && allOf(w, keyByte);
}

bool qualifiesAsKey(std::string_view w) {
  if (vendorPrefixed(w)) return true;
  return w.size() >= 20 && mixedClasses(w) && !identLike(w) && !nameLike(w);
}

namespace {

// What isWrapRun asks of each piece alone, worked out once per line.
struct pieceFacts {
  bool digest = false, identUnder = false, allHex = false, uuidish = false, key = false;
  unsigned classes = 0;  // the classes of mixedClasses present, as bits
};

constexpr unsigned kLowerBit = 1, kUpperBit = 2, kDigitBit = 4, kOtherBit = 8;

unsigned classesOf(std::string_view w) {
  unsigned m = 0;
  for (char ch : w) {
    auto c = static_cast<unsigned char>(ch);
    if (isLower(c)) {
      m |= kLowerBit;
    } else if (isUpper(c)) {
      m |= kUpperBit;
    } else if (isDigit(c)) {
      m |= kDigitBit;
    } else if (c != ' ') {
      m |= kOtherBit;
    }
  }
  return m;
}

// mixedClasses of a text whose classes are m.
bool mixedOf(unsigned m) {
  return std::popcount(m) >= 2 && ((m & kDigitBit) || ((m & kLowerBit) && (m & kUpperBit)));
}

pieceFacts factsOf(std::string_view w) {
  pieceFacts f;
  f.digest = hexDigest(w);
  f.identUnder = has(w, "_") && identLike(w);
  f.allHex = w.size() >= 6 && w.size() <= 64 && allOf(w, isHex);
  // A hex tail follows a '-' or a '_'.
  const bool dashed = std::memchr(w.data(), '-', w.size()) != nullptr ||
                      std::memchr(w.data(), '_', w.size()) != nullptr;
  f.uuidish = (w.size() == 36 && re2::RE2::PartialMatch(w, *wrapPats().uuid)) ||
              (dashed && re2::RE2::PartialMatch(w, *wrapPats().hexTail));
  f.key = qualifiesAsKey(w);
  f.classes = classesOf(w);
  return f;
}

// The length rules of a run: the cheapest, they refuse most runs before any
// piece's facts are worked out.
bool lengthsFit(const std::vector<piece>& ps) {
  const size_t n = ps.size();
  if (n < 2) return false;
  if (n > 2) {
    const size_t w = ps[1].text.size();
    for (size_t i = 1; i + 1 < n; ++i) {
      const size_t l = ps[i].text.size();
      if (l + 1 < w || l > w + 1) return false;
    }
    if (w < 8 || ps[0].text.size() > w + 1 || ps[n - 1].text.size() > w + 1) return false;
  } else if (ps[0].text.size() < 16 || ps[1].text.size() < 6 || !mixedClasses(ps[1].text)) {
    return false;
  }
  return true;
}

bool wrapRun(const std::vector<piece>& ps, const std::vector<const pieceFacts*>& facts) {
  const size_t n = ps.size();
  if (!lengthsFit(ps)) return false;
  size_t digests = 0, identUnder = 0, allHex = 0, uuidish = 0;
  bool anyKey = false;
  unsigned classes = 0;
  for (const pieceFacts* f : facts) {
    classes |= f->classes;
    digests += f->digest;
    identUnder += f->identUnder;
    allHex += f->allHex;
    uuidish += f->uuidish;
    anyKey |= f->key;
  }
  if (digests == n || 2 * identUnder >= n) return false;
  if (allHex == n || 2 * uuidish >= n) return false;
  size_t J = 0;
  for (const auto& p : ps) J += p.text.size();
  const bool mixed = mixedOf(classes);
  if (!anyKey && !(n > 2 && J >= 40 && mixed)) return false;
  std::string joined;
  joined.reserve(J);
  for (const auto& p : ps) joined += p.text;
  if (!anyKey && identLike(joined)) return false;
  if (n > 2) {
    if (vendorPrefixed(ps[0].text) || looksRandom(joined)) return true;
    return J >= 24 && mixed && !identLike(joined);
  }
  return vendorPrefixed(ps[0].text) || looksRandom(joined);
}

}  // namespace

bool isWrapRun(const std::vector<piece>& ps) {
  std::vector<pieceFacts> facts;
  for (const auto& p : ps) facts.push_back(factsOf(p.text));
  std::vector<const pieceFacts*> ptrs;
  for (const auto& f : facts) ptrs.push_back(&f);
  return wrapRun(ps, ptrs);
}

namespace {

// The lines of a text with each line's last and first words (and the first
// word's facts), read once however many joins and runs look at the line.
class lineWords {
 public:
  struct lead {
    bool read = false, keyLikeRead = false, keyLike = false;
    runWord word;
    std::optional<pieceFacts> facts;
  };

  explicit lineWords(std::string_view text)
      : lines(splitLines(text)), leads_(lines.size()), trails_(lines.size()) {}

  lead& leadOf(size_t i) {
    lead& l = leads_[i];
    if (!l.read) {
      l.read = true;
      l.word = leadingRun(lines[i].text, lines[i].at);
    }
    return l;
  }

  // Whether line i opens with a key-like word: asked only by the runs, so
  // worked out only for the lines they reach.
  bool leadKeyLike(size_t i) {
    lead& l = leadOf(i);
    if (!l.keyLikeRead) {
      l.keyLikeRead = true;
      l.keyLike = !l.word.text.empty() && keyLikeWord(l.word.text);
    }
    return l.keyLike;
  }

  // Line i's last word, and valuePart of it when that is made only of key
  // bytes, of 8 or more; else an empty value. Both searches refuse any other
  // value, so they need only this, which the search for the word's start
  // finds on its way.
  struct trail {
    bool read = false;
    runWord word;
    std::string_view value;
  };
  const trail& trailOf(size_t i) {
    const trail& t = trails_[i];
    return t.read ? t : readTrail(i);
  }

  const std::vector<Line> lines;

 private:
  // Read line i's last word, the first time it is asked for.
  const trail& readTrail(size_t i) {
    trail& t = trails_[i];
    t.read = true;
    // Both searches want a last word that ends in a byte of a key or a
    // token; the line's end tells which lines have none, before the word's
    // start is looked for. Those keep an empty word.
    bool backslash = false;
    const std::string_view line = lines[i].text;
    const size_t n = trailEnd(line, backslash);
    if (n == 0 || !joinByte(static_cast<unsigned char>(line[n - 1]))) return t;
    size_t keyFrom = 0;
    t.word = trailWord(line, n, backslash, lines[i].at, keyFrom);
    // The value is what follows the word's last '=' or ':'; the key bytes
    // that end the word hold neither, so the value is made of key bytes only
    // when they are the whole word or one of the two stands right before
    // them.
    const size_t wordFrom = t.word.at - lines[i].at;
    if (n - keyFrom >= 8 &&
        (keyFrom == wordFrom || line[keyFrom - 1] == '=' || line[keyFrom - 1] == ':'))
      t.value = line.substr(keyFrom, n - keyFrom);
    return t;
  }
  std::vector<lead> leads_;
  std::vector<trail> trails_;
};

// Whether a line's first word may carry on a value from the line before.
bool continuesValue(std::string_view c) {
  return !c.empty() && allOf(c, keyByte) && !(has(c, "_") && identLike(c));
}

// Whether record::TokenPrefixUpTo may find a prefix at or before the break
// in first joined to next, when next ends its run of pieces: only where a
// prefix's two opening bytes stand, or a byte outside ASCII does.
bool prefixMayCross(std::string_view first, std::string_view next) {
  if (record::TokenPrefixPairIn(first)) return true;
  // The pairs that start at the last byte of first and the first of next.
  const char edge[3] = {first.back(), next[0], next.size() > 1 ? next[1] : ' '};
  if (record::TokenPrefixPairIn(std::string_view(edge, next.size() > 1 ? 3 : 2))) return true;
  for (char c : next) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::vector<span> tokensOverLines(lineWords& words) {
  const std::vector<Line>& lines = words.lines;
  std::vector<span> out;
  // A token that crosses the break holds the bytes on both sides of it.
  auto tokenByte = [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return isAlnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80;
  };
  struct cand {
    size_t start, end;
    std::string_view kind;
  };
  // Kept across lines so that their room is reused.
  std::vector<piece> ps;
  std::string joined, whole;
  std::vector<size_t> starts;  // each piece's offset in joined
  std::vector<cand> cands;
  std::vector<size_t> firstStarts;
  size_t consumed = 0;  // lines before this index were taken by a join
  for (size_t li = 0; li + 1 < lines.size(); ++li) {
    if (li < consumed) continue;
    const lineWords::trail& trail = words.trailOf(li);
    const runWord& first = trail.word;
    if (first.text.empty()) continue;
    std::string_view vp = trail.value;
    // A line whose last word neither ends in a token's byte nor holds a
    // value that joins starts no token across the break.
    bool valueJoins = vp.size() >= 10 && (hasDigit(vp) || humps(vp) >= 2);
    if (!valueJoins && !tokenByte(first.text.back())) continue;
    const runWord& next = words.leadOf(li + 1).word;
    if (next.text.empty()) continue;
    // A value joins only a next word that may continue it; that is asked
    // before the value's randomness, the dearest test here.
    valueJoins = valueJoins && continuesValue(next.text) && (vp.size() < 24 || looksRandom(vp));
    if (!valueJoins) {
      // Then only a token that crosses the break is sought, and it needs the
      // next line's word glued on and a prefix at or before the break.
      if (!tokenByte(first.text.back()) || !tokenByte(next.text.front())) continue;
      if (!next.flag && !prefixMayCross(first.text, next.text)) continue;
    }
    ps.assign(1, piece{first.text, first.at});
    for (size_t k = 1; k <= 4 && li + k < lines.size(); ++k) {
      const runWord& next = words.leadOf(li + k).word;
      if (next.text.empty()) break;
      ps.push_back(piece{next.text, next.at});
      if (!next.flag) break;
    }
    if (ps.size() == 1) continue;

    const bool glued = tokenByte(ps[0].text.back()) && tokenByte(ps[1].text.front());
    if (!valueJoins && !glued) continue;

    joined.clear();
    starts.clear();
    for (const auto& p : ps) {
      starts.push_back(joined.size());
      joined += p.text;
    }
    cands.clear();
    firstStarts.clear();
    // Every token shape begins with its prefix, so one that crosses the break
    // has a prefix starting in the first piece (or right at its end).
    if (glued && record::TokenPrefixUpTo(joined, ps[0].text.size())) {
      for (const auto& s : record::FindTokens(joined)) {
        std::string_view k = internKind(s.Kind);
        if (!k.empty()) cands.push_back(cand{s.Start, s.End, k});
      }
    }
    bool firstRead = false;
    auto readFirst = [&] {
      if (firstRead) return;
      firstRead = true;
      for (const auto& s : record::FindTokens(ps[0].text)) firstStarts.push_back(s.Start);
    };

    const size_t vpStart = ps[0].text.size() - vp.size();
    if (valueJoins) {
      // The value and the words after it, joined; acc is its tail.
      whole.assign(vp);
      for (size_t i = 1; i < ps.size(); ++i) {
        std::string_view c = ps[i].text;
        if (!continuesValue(c)) break;
        whole += c;
        const std::string_view acc = std::string_view(whole).substr(vp.size());
        if (acc.size() > 5 && (hasDigit(acc) || humps(acc) >= 2) && looksRandom(whole)) {
          cands.push_back(cand{vpStart, starts[i] + c.size(), kind::kHighEntropy});
          if (looksRandom(vp)) {
            readFirst();
            firstStarts.push_back(vpStart);
          }
          consumed = li + i + 1;
          break;
        }
      }
    }
    if (cands.empty()) continue;
    const size_t firstLen = ps[0].text.size();
    const bool tokenNext = tokenLike(ps[1].text);
    for (const cand& c : cands) {
      if (c.start >= firstLen || c.end <= firstLen) continue;
      readFirst();
      bool atFirst = false;
      for (size_t s : firstStarts) atFirst |= s == c.start;
      if (atFirst && !first.flag && !tokenNext) continue;
      for (size_t i = 0; i < ps.size(); ++i) {
        const size_t ps0 = starts[i], pe = starts[i] + ps[i].text.size();
        const size_t a = std::max(c.start, ps0), b = std::min(c.end, pe);
        if (a < b) out.push_back(span{ps[i].at + (a - ps0), ps[i].at + (b - ps0), c.kind});
      }
    }
  }
  return out;
}

std::vector<span> runsOverLines(lineWords& words) {
  const std::vector<Line>& lines = words.lines;
  std::vector<span> out;
  auto leadOf = [&](size_t i) -> lineWords::lead& { return words.leadOf(i); };
  // Kept across lines so that their room is reused.
  std::vector<piece> ps;
  std::vector<const pieceFacts*> facts;
  for (size_t li = 0; li + 1 < lines.size(); ++li) {
    const lineWords::trail& trail = words.trailOf(li);
    const runWord& last = trail.word;
    std::string_view vp = trail.value;
    if (vp.empty()) continue;
    // A run needs a second line that opens with a key-like word.
    if (!words.leadKeyLike(li + 1)) continue;
    if (li > 0 && trimSpace(lines[li - 1].text).starts_with("-----BEGIN ")) continue;
    ps.assign(1, piece{vp, last.at + (last.text.size() - vp.size())});
    size_t lastLine = li;
    for (size_t k = 1; k <= 64 && li + k < lines.size(); ++k) {
      if (!words.leadKeyLike(li + k)) break;
      const lineWords::lead& next = leadOf(li + k);
      ps.push_back(piece{next.word.text, next.word.at});
      lastLine = li + k;
      if (!next.word.flag) break;
    }
    // The pieces' facts only for runs whose lengths fit; a line's are kept
    // for the other runs it may close.
    if (!lengthsFit(ps)) continue;
    const pieceFacts firstFacts = factsOf(vp);
    facts.assign(1, &firstFacts);
    for (size_t i = li + 1; i <= lastLine; ++i) {
      lineWords::lead& next = leadOf(i);
      if (!next.facts) next.facts = factsOf(next.word.text);
      facts.push_back(&*next.facts);
    }
    if (!wrapRun(ps, facts)) continue;
    for (const auto& p : ps) out.push_back(span{p.at, p.at + p.text.size(), kind::kHighEntropy});
    li = lastLine - 1;
  }
  return out;
}

}  // namespace

std::vector<span> wrappedTokens(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return {};
  lineWords words(text);
  return tokensOverLines(words);
}

std::vector<span> wrappedRuns(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return {};
  lineWords words(text);
  return runsOverLines(words);
}

void wrappedSpans(std::string_view text, std::vector<span>& tokens, std::vector<span>& runs) {
  if (text.find('\n') == std::string_view::npos) return;
  lineWords words(text);
  tokens = tokensOverLines(words);
  runs = runsOverLines(words);
}

}  // namespace quillmoor::scrub
