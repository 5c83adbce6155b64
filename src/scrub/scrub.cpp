// The scrubber: known values, then the detector families on two views of the
// text, their spans combined into marks that name the first span's kind, and
// the passes repeated while marks stand where a secret may still run on.
#include "scrub/scrub.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>

#include "base/utf8.h"
#include "record/redact.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

constexpr size_t kClipAt = 1'048'576;
constexpr size_t kHalf = 524'288;
constexpr size_t kLongText = 65'536;
constexpr size_t kHeaderCut = 4'096;
constexpr int kMaxPasses = 5;

constexpr std::array<std::string_view, 8> kGateWords = {"pass", "pwd",  "secret", "token",
                                                        "key",  "auth", "cred",   "pw"};

struct ScrubPatterns {
  std::unique_ptr<re2::RE2> foreign = compileRe(R"re(\[REDACTED: [^\]\n]*\])re");
  std::unique_ptr<re2::RE2> flag = compileRe(
      R"re((?i)(?:^|\s)(--?[A-Za-z0-9_\-]+)(\s+)("[^"\n]*"|'[^'\n]*'|[^\s"'-][^\s"']*))re");
  std::unique_ptr<re2::RE2> keyFile = compileRe(
      R"re((?i)(?:[A-Za-z]:)?[~./\\\w\-]*(?:\bid_(?:rsa|dsa|ecdsa|ed25519)\b|\.(?:pem|key|p12|pfx|jks)\b))re");
  std::unique_ptr<re2::RE2> indicator = compileRe(R"re(^(?:[>|][+\-0-9]*|[\[{])$)re");
  std::unique_ptr<re2::RE2> smallNumber = compileRe(R"re(^[0-9]{1,9}$)re");
};

const ScrubPatterns& scrubPats() {
  static const ScrubPatterns p;
  return p;
}

bool flagWithoutSecret(std::string_view name) {
  std::string low = lowerASCII(name);
  for (std::string_view e : {"-stdin", "-file", "-env", "-prompt", "-path"}) {
    if (low.ends_with(e)) return true;
  }
  return false;
}

// The recognised marks of a view and the widening rule that keeps them whole.
class Adder {
 public:
  Adder(const std::vector<range>& marks, std::vector<span>& out) : marks_(marks), out_(out) {}

  void operator()(size_t a, size_t b, std::string_view k) {
    if (a >= b) return;
    if (!marks_.empty()) {
      auto first = std::upper_bound(marks_.begin(), marks_.end(), a,
                                    [](size_t x, const range& m) { return x < m.end; });
      if (first != marks_.end() && first->start <= a && b <= first->end) return;
      bool grew = true;
      while (grew) {
        grew = false;
        auto it = std::upper_bound(marks_.begin(), marks_.end(), a,
                                   [](size_t x, const range& m) { return x < m.end; });
        for (; it != marks_.end() && it->start < b; ++it) {
          if (it->start < a) a = it->start, grew = true;
          if (it->end > b) b = it->end, grew = true;
        }
      }
    }
    out_.push_back(span{a, b, k});
  }

 private:
  const std::vector<range>& marks_;
  std::vector<span>& out_;
};

struct Flat {
  std::string text;
  std::vector<size_t> at;
};

Flat flatten(std::string_view text) {
  Flat f;
  f.text.reserve(text.size());
  f.at.reserve(text.size());
  bool afterBreak = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      const bool firstOfRun = i == 0 || (text[i - 1] != '\r' && text[i - 1] != '\n');
      if (firstOfRun && !f.at.empty() && f.at.back() + 1 == i && text[i - 1] == '\\') {
        f.text.pop_back();
        f.at.pop_back();
      }
      afterBreak = true;
      continue;
    }
    if (afterBreak && (c == ' ' || c == '\t')) continue;
    afterBreak = false;
    f.text.push_back(c);
    f.at.push_back(i);
  }
  return f;
}

// The pairs of bytes that flatten brings together across a line break: the
// last byte it keeps before the break and the first it keeps after it, as
// c1 << 8 | c2. Two bytes next to each other in the flat copy stand next to
// each other in the text unless they are such a pair. Read a line at a time:
// within a line every byte is kept but the blanks that open it.
std::vector<uint16_t> flatJoins(std::string_view text) {
  std::vector<uint16_t> out;
  const char* p = text.data();
  const size_t n = text.size();
  const bool hasCR = std::memchr(p, '\r', n) != nullptr;
  LineBreaks breaks(text);
  bool afterBreak = false, anyKept = false;
  unsigned char last = 0, beforeLast = 0;  // the last two kept bytes
  size_t lastAt = 0;
  for (size_t i = 0; i <= n;) {
    size_t br = n;
    if (hasCR) {
      for (size_t j = i; j < n; ++j) {
        if (p[j] == '\r' || p[j] == '\n') {
          br = j;
          break;
        }
      }
    } else {
      br = breaks.next();
    }
    size_t s = i;
    if (afterBreak) {
      while (s < br && (p[s] == ' ' || p[s] == '\t')) ++s;
    }
    if (s < br) {
      if (afterBreak && anyKept)
        out.push_back(static_cast<uint16_t>(last << 8 | static_cast<unsigned char>(p[s])));
      afterBreak = false;
      beforeLast = br - s >= 2 ? static_cast<unsigned char>(p[br - 2]) : last;
      last = static_cast<unsigned char>(p[br - 1]);
      lastAt = br - 1;
      anyKept = true;
    }
    if (br == n) break;
    const bool firstOfRun = br == 0 || (p[br - 1] != '\r' && p[br - 1] != '\n');
    if (firstOfRun && anyKept && lastAt + 1 == br && last == '\\') last = beforeLast;
    afterBreak = true;
    i = br + 1;
  }
  return out;
}

// The pairs of flatJoins, with the bytes that open one of them.
struct Joins {
  std::vector<uint16_t> pairs;
  std::array<bool, 256> first{};
  explicit Joins(std::string_view text) : pairs(flatJoins(text)) {
    for (uint16_t j : pairs) first[j >> 8] = true;
  }
};

// Whether some two bytes next to each other in v are one of the pairs.
bool holdsJoin(std::string_view v, const Joins& joins) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (!joins.first[static_cast<unsigned char>(v[i])]) continue;
    const auto pair = static_cast<uint16_t>(static_cast<unsigned char>(v[i]) << 8 |
                                            static_cast<unsigned char>(v[i + 1]));
    if (std::find(joins.pairs.begin(), joins.pairs.end(), pair) != joins.pairs.end()) return true;
  }
  return false;
}

// The stretches of whole lines that a later pass reads for keys wrapped over
// lines, in order: around the line of each stretch of written, back to the
// nearest line before it and on to the nearest line after it past which no
// wrapped key reaches (see wrapStop), or to the text's ends. Between two such
// lines with nothing written, the lines are those the pass before read,
// byte for byte, and gave what they give now; whatever of it that pass kept
// it wrote over, so there is nothing to find there now.
std::vector<range> wrapStretches(std::string_view text, const std::vector<range>& written) {
  std::vector<range> out;
  auto stopAt = [&](size_t ls) { return wrapStop(text.substr(ls, lineEndOf(text, ls) - ls)); };
  // Each line is walked over once: a stretch on a line that the last
  // stretch holds before its last line gives no line it lacks (no line
  // between stops the walk), one on its last line only carries it on, and
  // the walk back from a later one stops at the last stretch's end, which is
  // a stop or the text's end. Without that, many stretches among lines that
  // never stop the walk (mark prefixes nothing closes, one a line) would
  // each walk the whole text.
  for (const range& w : written) {
    const size_t lineLo = lineStartOf(text, w.start);
    const size_t lineHi = lineEndOf(text, w.start);
    if (!out.empty() && lineHi < out.back().end) continue;
    size_t from = lineLo;
    // Whether the walk back reached the last stretch with no stop between:
    // then it would have gone on into it, and the two are one stretch.
    bool reached = false;
    if (out.empty() || lineLo > out.back().end) {
      const size_t floor = out.empty() ? 0 : out.back().end + 1;
      bool stopped = false;
      while (from > floor) {
        from = lineStartOf(text, from - 1);
        if ((stopped = stopAt(from))) break;
      }
      reached = !out.empty() && !stopped;
    }
    size_t to = lineHi;
    while (to < text.size()) {
      const size_t next = to + 1;
      to = lineEndOf(text, next);
      if (stopAt(next)) break;
    }
    appendJoined(out, range{from, to}, reached ? 1 : 0);
  }
  return out;
}

// v without its white space: v itself when it holds none, else a copy kept
// in room.
std::string_view withoutWhite(std::string_view v, std::string& room) {
  if (allOf(v, [](unsigned char c) { return c < 0x80 && !isWhite(c); })) return v;
  room.clear();
  for (size_t i = 0; i < v.size();) {
    size_t n = 1;
    const auto c = static_cast<unsigned char>(v[i]);
    const bool white =
        c < 0x80 ? isWhite(c) : base::utf8::IsSpace(base::utf8::Decode(v.substr(i), &n));
    if (!white) room.append(v.substr(i, n));
    i += n;
  }
  return room.size() == v.size() ? v : std::string_view(room);
}

}  // namespace

std::vector<span> exactSpans(std::string_view text, const std::vector<std::string>& values,
                             std::string_view k) {
  std::vector<span> out;
  if (values.empty() || text.empty()) return out;
  // Without line breaks the flat copy is the text itself.
  const bool broken = std::memchr(text.data(), '\n', text.size()) != nullptr ||
                      std::memchr(text.data(), '\r', text.size()) != nullptr;
  std::optional<Flat> flat;
  std::optional<Joins> joins;
  std::string room;
  for (const auto& v : values) {
    if (v.empty()) continue;
    for (size_t at = findFrom(text, v); at != std::string_view::npos;
         at = findFrom(text, v, at + v.size()))
      out.push_back(span{at, at + v.size(), k});
    const std::string_view bare = withoutWhite(v, room);
    if (bare.empty()) continue;
    // Without a joined pair in it, and without a backslash that flatten may
    // drop, the value stands in the flat copy just where it stands in the
    // text: found above already when it holds no blank.
    if (broken && !joins) joins.emplace(text);
    if (!broken || (!has(bare, "\\") && !holdsJoin(bare, *joins))) {
      if (bare.size() == v.size()) continue;
      for (size_t at = findFrom(text, bare); at != std::string_view::npos;
           at = findFrom(text, bare, at + bare.size()))
        out.push_back(span{at, at + bare.size(), k});
      continue;
    }
    if (!flat) flat = flatten(text);
    for (size_t at = findFrom(flat->text, bare); at != std::string::npos;
         at = findFrom(flat->text, bare, at + bare.size()))
      out.push_back(span{flat->at[at], flat->at[at + bare.size() - 1] + 1, k});
  }
  return out;
}

std::vector<span> knownNear(std::string_view text, const std::vector<std::string>& exact,
                            const std::vector<range>& written) {
  size_t longest = 0;
  for (const auto& v : exact) longest = std::max(longest, v.size());
  std::vector<span> out;
  if (longest == 0) return out;
  // A byte that the flat copy always keeps: no line break, no blank that
  // may open a line, no backslash that may end one.
  auto kept = [](char c) { return c != '\n' && c != '\r' && c != ' ' && c != '\t' && c != '\\'; };
  std::vector<range> stretches;
  for (const range& r : written) {
    size_t a = r.start, n = 0;
    while (a > 0 && n < longest) n += kept(text[--a]) ? 1 : 0;
    size_t b = r.end;
    n = 0;
    while (b < text.size() && n < longest) n += kept(text[b++]) ? 1 : 0;
    // Whole lines, each with its line break: a backslash before one is
    // dropped from the flat copy, and leading blanks are only ever before
    // the first byte of a value.
    a = lineStartOf(text, a);
    b = std::min(text.size(), lineEndOf(text, b) + 1);
    appendJoined(stretches, range{a, b});
  }
  for (const range& st : stretches) {
    for (const span& k :
         exactSpans(text.substr(st.start, st.end - st.start), exact, kind::kKnownSecret))
      out.push_back(span{k.start + st.start, k.end + st.start, k.kind});
  }
  return out;
}

std::vector<std::string> normalisedValues(const std::vector<std::string>& values, bool spaced) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    View n = normalise(v, spaced);
    if (n.changed && n.text != v && n.text.size() >= 8) out.push_back(n.text);
  }
  return out;
}

std::vector<span> extraSpans(std::string_view text, std::vector<range>& covered, const Hints* h,
                             const Later* later, uint32_t* ran,
                             const std::vector<range>* givenMarks,
                             const std::vector<urlCred>* creds) {
  // Whether the text without its marks, in lower case, holds one of words
  // (none of which holds a line break). A mark holds no line break either,
  // so such a word stands on one line without its marks. On a line without
  // marks, a word of the hints' class cls stands only if they name the line
  // for cls and need; a line with marks is read as well, since taking a
  // mark out joins the bytes around it.
  const bool marked = has(text, kMarkPrefix);
  std::vector<range> ownMarks;
  if (marked && givenMarks == nullptr) ownMarks = findMarks(text);
  const std::vector<range>& marks = givenMarks != nullptr ? *givenMarks : ownMarks;
  // The lines that hold a mark, in order.
  std::vector<range> markLines;
  for (const range& m : marks) {
    if (!markLines.empty() && m.start < markLines.back().end) continue;
    markLines.push_back(range{lineStartOf(text, m.start), lineEndOf(text, m.start)});
  }
  std::string lines;
  auto holds = [&](uint32_t cls, uint32_t need, auto words) {
    const std::vector<range> ws = Hints::windows(text, h, cls, 0, 0, need);
    if (ws.empty() && markLines.empty()) return false;
    // The lines of both lists, each stretch once, read without their marks:
    // no word reaches from one stretch into the next.
    size_t mi = 0;
    auto stretchHolds = [&](range r) {
      lines.clear();
      while (mi < marks.size() && marks[mi].start < r.start) ++mi;
      size_t at = r.start;
      for (; mi < marks.size() && marks[mi].start < r.end; ++mi) {
        lines.append(text.substr(at, marks[mi].start - at));
        at = marks[mi].end;
      }
      lines.append(text.substr(at, r.end - at));
      for (char& c : lines) c = static_cast<char>(lowerByte(static_cast<unsigned char>(c)));
      for (std::string_view w : words) {
        if (has(lines, w)) return true;
      }
      return false;
    };
    std::vector<range> stretches;
    std::merge(ws.begin(), ws.end(), markLines.begin(), markLines.end(),
               std::back_inserter(stretches),
               [](const range& a, const range& b) { return a.start < b.start; });
    std::vector<range> joined;
    for (const range& r : stretches) appendJoined(joined, r);
    return std::ranges::any_of(joined, stretchHolds);
  };
  const bool worded = holds(Hints::kSecretWords, Hints::kAll, kGateWords);
  // In a later pass, the hints near what the pass before wrote, line by line,
  // for a family that ran then (its gate, if any, open) and whose findings
  // on a line depend on that line alone: its matches never cross a line
  // break (a password name's or a bare credential's may begin at the one
  // before its line), and what it asks of a match (its key, the rest of its
  // line, the not-a-secret test) stays on the line. A password name's value
  // that ends in a backslash is judged by the 256 bytes after it too. A
  // family whose gate opened only now, as taking out the marks that it read
  // may join a secret word, reads every line. The families given h read
  // every line in every pass: Authorization headers and YAML blocks report
  // covered ranges that may hide a record-layer span anywhere; JSON values,
  // YAML blocks, Go literals and manifest values reach past their key's
  // line; command lines share one budget over the whole text; the
  // environment reads are gated by words a mark may spell ("env"); cookies,
  // forms and exports are left whole.
  auto hintsFor = [&](uint32_t gate, bool and256 = false) {
    if (later == nullptr || (later->ranBefore & gate) != gate) return h;
    return and256 ? later->lineAnd256 : later->line;
  };
  std::vector<span> all;
  auto take = [&](std::vector<span> v) { all.insert(all.end(), v.begin(), v.end()); };
  take(authSpans(text, covered, h));
  // The families given hintsFor(0) have no gate but what their every
  // finding holds ("://", "://:", a vendor's prefix, "@"): the pass before,
  // finding one on a line, had the gate open too.
  take(creds != nullptr && hintsFor(0) == h ? urlCredSpans(text, *creds)
                                            : urlCredSpans(text, hintsFor(0)));
  take(dbSpans(text, h));
  if (Hints::maybe(h, Hints::kScheme) && has(text, "://:")) take(emptyUserSpans(text, hintsFor(0)));
  // Both registry words open with ":_", which lower-casing leaves as it is:
  // a text without marks that lacks it lacks them. (Taking marks out may
  // bring a ':' and a '_' together, so a text with marks is read whole.)
  if (Hints::maybe(h, Hints::kSecretWords) && (marked || has(text, ":_")) &&
      holds(Hints::kSecretWords, Hints::kColon,
            std::array<std::string_view, 2>{":_auth", ":_password"})) {
    take(registrySpans(text, hintsFor(kGateRegistry)));
    if (ran != nullptr) *ran |= kGateRegistry;
  }
  const bool cookie =
      Hints::maybe(h, Hints::kCookie) &&
      holds(Hints::kCookie, Hints::kColon, std::array<std::string_view, 1>{"cookie:"});
  if (worded) {
    if (ran != nullptr) *ran |= kGateWorded;
    take(jsonSpans(text, h));
    take(yamlBlocks(text, covered, h));
    take(envLineSpans(text, hintsFor(kGateWorded)));
    take(kvSpans(text, hintsFor(kGateWorded)));
    take(passNameSpans(text, hintsFor(kGateWorded, true)));
    take(callSpans(text, h));
    take(formSpans(text, h));
    if (Hints::maybe(h, Hints::kExport) && (has(text, "export") || has(text, "setx")))
      take(exportSpans(text, h));
    if (Hints::maybe(h, Hints::kName) && has(text, "name:")) take(k8sSpans(text, h));
    take(goLitSpans(text, h));
    if (cookie) take(cookieSpans(text, h));
    take(literalSpans(text, hintsFor(kGateWorded)));
  } else if (cookie) {
    take(cookieSpans(text, h));
  }
  take(providerSpans(text, hintsFor(0)));
  take(bareCredentialSpans(text, hintsFor(0)));
  std::vector<span> out;
  for (const span& s : all) {
    if (!notSecret(text, s.start, s.end, s.kind)) out.push_back(s);
  }
  return out;
}

std::vector<span> flagSpans(std::string_view view, const Hints* h) {
  const ScrubPatterns& p = scrubPats();
  std::vector<span> out;
  eachMatchIn(*p.flag, view, Hints::windows(view, h, Hints::kSecretWords, 1, 0, Hints::kDash),
              [&](const Groups& g) {
                if (has(g[2], "\n")) return;
                std::string_view name = g[1];
                if (flagWithoutSecret(name) || !record::SecretName(name)) return;
                if (!name.starts_with("--") && name.size() > 12) return;
                const size_t a = offsetIn(view, g[3]), b = endIn(view, g[3]);
                if (notSecret(view, a, b, kind::kSecretFlag)) return;
                if (re2::RE2::PartialMatch(g[3], *p.smallNumber) && quantityKey(name)) return;
                out.push_back(span{a, b, kind::kSecretFlag});
              });
  return out;
}

std::vector<span> keyFileSpans(std::string_view view, const Hints* h) {
  std::vector<span> out;
  const auto ws = Hints::windows(view, h, Hints::kKeyFile);
  if (ws.empty()) return out;
  const std::string lower = lowerASCII(view);
  if (!has(lower, "id_") && !has(lower, ".pem") && !has(lower, ".key") && !has(lower, ".p12") &&
      !has(lower, ".pfx") && !has(lower, ".jks"))
    return out;
  eachMatchIn(*scrubPats().keyFile, view, ws, [&](const Groups& g) {
    const size_t a = offsetIn(view, g[0]), b = endIn(view, g[0]);
    std::string_view after = view.substr(b);
    if (after.starts_with(".pub") || after.starts_with(kMarkPrefix)) return;
    out.push_back(span{a, b, kind::kKeyFilePath});
  });
  return out;
}

std::vector<span> find(std::string_view view, bool spaced,
                       const std::function<bool(size_t)>& atOddSpace,
                       const std::vector<std::string>& exact, const std::vector<span>* known,
                       const Hints* given, const std::vector<range>* written, uint32_t ranBefore,
                       uint32_t* ran, const std::vector<range>* givenMarks) {
  const ScrubPatterns& p = scrubPats();
  std::vector<range> ownMarks;
  if (givenMarks == nullptr) ownMarks = findMarks(view);
  const std::vector<range>& marks = givenMarks != nullptr ? *givenMarks : ownMarks;
  std::vector<span> out;
  Adder add(marks, out);

  // 1 and 2: marks that are not ours, and stray prefixes.
  if (has(view, kMarkPrefix)) {
    // Every match of the pattern opens with the prefix, so it is tried
    // anchored at each prefix from where the last match ended: the leftmost
    // match of a search from there. At one of our marks it would match just
    // that mark, which is no foreign one: the search goes on after it.
    Groups g(1);
    size_t mi = 0;
    for (size_t at = view.find(kMarkPrefix); at != std::string_view::npos;) {
      while (mi < marks.size() && marks[mi].start < at) ++mi;
      size_t next = at + 1;
      if (mi < marks.size() && marks[mi].start == at) {
        next = marks[mi].end;
      } else if (matchIn(*p.foreign, view, at, view.size(), re2::RE2::ANCHOR_START, g)) {
        size_t b = endIn(view, g[0]);
        next = b;
        while (b < view.size() && runOnByte(static_cast<unsigned char>(view[b]))) ++b;
        out.push_back(span{at, b, kind::kSecretValue});
      } else {
        // No "]" before the line's end: no prefix before it can match
        // either, and trying each would read the rest of the line again.
        next = view.find('\n', at);
        if (next == std::string_view::npos) break;
      }
      at = view.find(kMarkPrefix, next);
    }
    mi = 0;
    for (size_t at = view.find(kMarkPrefix); at != std::string_view::npos;
         at = view.find(kMarkPrefix, at + 1)) {
      while (mi < marks.size() && marks[mi].start < at) ++mi;
      if (mi < marks.size() && marks[mi].start == at) continue;
      add(at, at + kMarkPrefix.size(), kind::kNeutral);
    }
  }
  // 3: run-ons glued to a mark.
  for (const range& m : marks) {
    if (!spaced && atOddSpace(m.end)) continue;
    size_t b = m.end;
    while (b < view.size() && runOnByte(static_cast<unsigned char>(view[b]))) ++b;
    if (b > m.end) add(m.end, b, kind::kSecretValue);
  }
  // 4 and 5: known values as the view spells them, and as they are.
  for (const span& s : exactSpans(view, normalisedValues(exact, spaced), kind::kKnownSecret))
    add(s.start, s.end, s.kind);
  for (const span& s : known != nullptr ? *known : exactSpans(view, exact, kind::kKnownSecret))
    add(s.start, s.end, s.kind);

  // 6 and 7: the record layer's spans, filtered by what the config shapes
  // cover, then the config shapes' own.
  std::optional<Hints> own;
  if (given == nullptr) own.emplace(view);
  const Hints& hints = given != nullptr ? *given : *own;
  std::optional<Hints> nearLine, nearLineAnd256, nearWindows;
  std::optional<Later> later;
  if (written != nullptr) {
    later.emplace(Later{
        &nearLine.emplace(hints.near(view, *written, Hints::Reach::kLine)),
        &nearLineAnd256.emplace(hints.near(view, *written, Hints::Reach::kLineAnd256)), ranBefore});
    nearWindows.emplace(hints.near(view, *written, Hints::Reach::kWindows));
  }
  std::vector<range> covered;
  const std::vector<urlCred> creds = urlCreds(view, &hints);
  const std::vector<span> extra =
      extraSpans(view, covered, &hints, later ? &*later : nullptr, ran, &marks, &creds);
  for (const auto& r : record::Find(view)) {
    if (mergedWithURLUser(creds, r.Start, r.End)) continue;
    bool hides = false;
    for (const range& c : covered) hides |= r.Start <= c.start && c.end <= r.End;
    if (hides) continue;
    if (re2::RE2::PartialMatch(view.substr(r.Start, r.End - r.Start), *p.indicator)) continue;
    std::string_view k = internKind(r.Kind);
    if (k.empty()) k = kind::kSecretValue;
    if (notSecret(view, r.Start, r.End, k)) continue;
    add(r.Start, r.End, k);
  }
  for (const span& s : extra) add(s.start, s.end, s.kind);

  // 8: keys wrapped over lines; in a later pass only near what the pass
  // before wrote.
  std::vector<span> wrapTokens, wrapRuns;
  if (written == nullptr) {
    wrappedSpans(view, wrapTokens, wrapRuns);
  } else {
    std::vector<span> tokens, runs;
    for (const range& r : wrapStretches(view, *written)) {
      wrappedSpans(view.substr(r.start, r.end - r.start), tokens, runs);
      for (const span& s : tokens)
        wrapTokens.push_back(span{s.start + r.start, s.end + r.start, s.kind});
      for (const span& s : runs)
        wrapRuns.push_back(span{s.start + r.start, s.end + r.start, s.kind});
      tokens.clear();
      runs.clear();
    }
  }
  for (const span& s : wrapTokens) add(s.start, s.end, s.kind);
  for (const span& s : wrapRuns) add(s.start, s.end, s.kind);

  // 9 and 10: secret flags and paths of key files. Neither reads past a
  // match's line (a flag's name and value on two lines are refused, and a
  // path is judged by at most the 11 bytes after it), and every finding of
  // either holds what its gate asks for: in a later pass both read only near
  // what the pass before wrote (see Hints::near). A flag's match may run
  // over a line break before it is refused, and where it ends the next is
  // sought: its windows are kept whole.
  for (const span& f : flagSpans(view, nearWindows ? &*nearWindows : &hints))
    add(f.start, f.end, f.kind);
  for (const span& f : keyFileSpans(view, nearLine ? &*nearLine : &hints))
    add(f.start, f.end, f.kind);

  // 11: high-entropy runs.
  for (const range& r :
       written != nullptr ? entropySpansNear(view, *written) : entropySpans(view)) {
    add(r.start, r.end, kind::kHighEntropy);
  }
  return out;
}

std::vector<span> withoutRunOns(std::string_view text, const std::vector<span>& joined,
                                const std::vector<span>& spaced) {
  if (spaced.empty()) return joined;
  std::multimap<size_t, const span*> byStart;
  for (const span& f : spaced) byStart.emplace(f.start, &f);
  std::vector<span> out;
  for (const span& u : joined) {
    bool drop = false;
    auto [lo, hi] = byStart.equal_range(u.start);
    for (auto it = lo; it != hi && !drop; ++it) {
      const span& f = *it->second;
      if (f.end >= u.end || f.end > text.size()) continue;
      const size_t c = oddSpaceAt(text.substr(f.end));
      if (c == 0 || f.end + c > u.end) continue;
      std::string_view tail = text.substr(f.end + c, u.end - f.end - c);
      drop = tail.size() >= 2 && tail.size() <= 20 && allOf(tail, isAlpha);
    }
    if (!drop) out.push_back(u);
  }
  return out;
}

bool markBesideASecretWord(std::string_view text) {
  // Only lines that hold "[REDACTED" count: go from one to the next.
  for (size_t at = findFrom(text, "[REDACTED"); at != std::string_view::npos;) {
    const size_t nl = text.rfind('\n', at);
    const size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    size_t to = text.find('\n', at);
    if (to == std::string_view::npos) to = text.size();
    const std::string rest = lowerASCII(withoutMarks(text.substr(from, to - from)));
    if (has(rest, "bearer")) return true;
    // The pre-pass tells in one walk whether one of the others may stand:
    // each holds a secret word of its class.
    if (Hints(rest).holds(Hints::kSecretWords)) {
      for (std::string_view w : {"pass", "pwd", "secret", "token", "key", "auth", "cred"}) {
        if (has(rest, w)) return true;
      }
    }
    at = to < text.size() ? findFrom(text, "[REDACTED", to + 1) : std::string_view::npos;
  }
  return false;
}

bool needsSettling(std::string_view text) {
  std::optional<Hints> hints;
  return needsSettling(text, hints);
}

bool needsSettling(std::string_view text, std::optional<Hints>& hints,
                   std::optional<std::vector<range>>* givenMarks) {
  if (has(text, kDefusedPrefix)) return true;
  const bool longText = text.size() > kLongText;
  auto afterBoundary = [&](unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    return longText &&
           std::string_view("\"'[)]}>,;@/").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto beforeBoundary = [&](unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=' || c == ':') return true;
    return longText &&
           std::string_view("\"'({[<,/@]").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::optional<std::vector<range>> ownMarks;
  std::optional<std::vector<range>>& found = givenMarks != nullptr ? *givenMarks : ownMarks;
  const std::vector<range>& marks = found.emplace(findMarks(text));
  for (const range& m : marks) {
    if (m.end < text.size()) {
      auto c = static_cast<unsigned char>(text[m.end]);
      if (c >= 0x80 || !afterBoundary(c)) return true;
    }
    if (m.start > 0) {
      auto c = static_cast<unsigned char>(text[m.start - 1]);
      if (c >= 0x80) return true;
      if (!beforeBoundary(c) && (c == '-' || m.start == 1 || text[m.start - 2] != '-')) return true;
    }
  }
  if (marks.empty()) return false;
  // One walk tells which of the words below may stand in the text at all.
  if (!hints) hints.emplace(text);
  // Each word below holds a word of the class it is sought by, and no line
  // break: it stands only on the lines the hints name for that class.
  auto holdsOn = [&](uint32_t cls, std::initializer_list<std::string_view> words) {
    for (const range& r : Hints::windows(text, &*hints, cls)) {
      const std::string_view lines = text.substr(r.start, r.end - r.start);
      for (std::string_view w : words) {
        if (has(lines, w)) return true;
      }
    }
    return false;
  };
  if (longText) {
    return holdsOn(Hints::kProgram, {"htpasswd"}) ||
           holdsOn(Hints::kKeyFile, {"id_", ".pem", ".key"});
  }
  if (holdsOn(Hints::kProgram, {"htpasswd", "curl", "mysql", "sshpass", "redis-cli", "docker"}) ||
      holdsOn(Hints::kKeyFile, {"id_", ".pem", ".key", ".p12", ".pfx", ".jks"}))
    return true;
  return markBesideASecretWord(text);
}

namespace {

struct Pass {
  std::string text;
  std::map<std::string, int> counts;
  bool changed = false;
  // What the pass wrote over, in order, so that the next pass's pre-pass
  // reads again only the lines it touched.
  std::vector<Hints::edit> edits;
  // Whether the pass read the text as its only view: then every
  // high-entropy run it found is now written over,
  // and those of the text it wrote are beside what it wrote or nowhere.
  bool whole = false;
  // The gates of extraSpans open in the pass.
  uint32_t ran = 0;
  // Whether the text the pass read is all ASCII. Marks and the defused
  // prefix are, so then so is the text it wrote.
  bool ascii = false;
};

// Where a mark over [start, end) of kind k ends: over the run-on characters
// after it and, for a value, over the rest of its token, since a secret may
// hold quotes' and brackets' characters that no detector's value runs over
// ("django-insecure-a)b}c&d"). A value in quotes runs to its closing quote
// on the line, with no white space before it; a bare one over what is not
// white space or a quote, less the closing punctuation that ends it, and not
// into the next pair of a query ("&name="). Known values, URL passwords
// (the host follows their "@") and paths keep to the run-on characters.
size_t tokenEnd(std::string_view text, size_t start, size_t end, std::string_view k) {
  auto runOns = [&](size_t e) {
    while (e < text.size() && runOnByte(static_cast<unsigned char>(text[e]))) ++e;
    return e;
  };
  const size_t plain = runOns(end);
  if (k == kind::kKnownSecret || k == kind::kURLCredential || k == kind::kKeyFilePath ||
      k == kind::kTooLarge || end >= text.size())
    return plain;
  auto white = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto quote = [](unsigned char c) { return c == '"' || c == '\'' || c == '`'; };
  constexpr size_t kReach = 512;
  const size_t limit = std::min(text.size(), end + kReach);
  if (start > 0 && quote(static_cast<unsigned char>(text[start - 1]))) {
    const char q = text[start - 1];
    for (size_t e = end; e < limit; ++e) {
      const auto c = static_cast<unsigned char>(text[e]);
      if (c == static_cast<unsigned char>(q)) return std::max(e, plain);
      if (white(c) || (c == '\\' && e + 1 < text.size() && text[e + 1] == q)) break;
    }
    return plain;
  }
  size_t e = end;
  while (e < limit) {
    const auto c = static_cast<unsigned char>(text[e]);
    if (white(c) || quote(c) || c == ',' || c == ';' || c >= 0x80) break;
    if (c == '&') {
      // "&name=" opens the next pair of a query or a form.
      size_t n = e + 1;
      while (n < limit && (isAlnum(static_cast<unsigned char>(text[n])) || text[n] == '_' ||
                           text[n] == '-' || text[n] == '.' || text[n] == '[' || text[n] == ']'))
        ++n;
      if (n > e + 1 && n < text.size() && text[n] == '=') break;
    }
    ++e;
  }
  while (e > end && std::string_view(".:!?)]}>").find(text[e - 1]) != std::string_view::npos) --e;
  return std::max(e, plain);
}

// The words that continue, on the lines after it, a token that a mark over
// [start, end) ends at its line's end: a long mark (16 bytes or more) with
// nothing after it on its line but a backslash, a quote or blanks, and on
// each of up to four following lines a first word (after the indentation, a
// list marker or a quote) of a token's bytes that is all its line holds
// (but a closing quote, comma or backslash) and has a digit or both cases.
std::vector<range> wrappedOn(std::string_view text, size_t start, size_t end) {
  std::vector<range> out;
  if (end - start < 16) return out;
  // A token's bytes: what tokenEnd runs a bare value over.
  auto keyByte = [](unsigned char c) {
    return c > ' ' && c < 0x7f && c != '"' && c != '\'' && c != '`' && c != ',' && c != ';' &&
           c != '\\';
  };
  auto tail = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == '\\' ||
           c == ',';
  };
  size_t at = end;
  for (int line = 0; line < 4; ++line) {
    while (at < text.size() && text[at] != '\n' && tail(static_cast<unsigned char>(text[at]))) ++at;
    if (at >= text.size() || text[at] != '\n') break;
    size_t w = at + 1;
    while (w < text.size() && (text[w] == ' ' || text[w] == '\t')) ++w;
    if (w + 1 < text.size() && (text[w] == '-' || text[w] == '*' || text[w] == '>') &&
        text[w + 1] == ' ')
      w += 2;
    while (w < text.size() && (text[w] == '"' || text[w] == '\'' || text[w] == '`')) ++w;
    size_t e = w;
    bool digit = false, upper = false, lower = false;
    while (e < text.size() && keyByte(static_cast<unsigned char>(text[e]))) {
      const auto c = static_cast<unsigned char>(text[e]);
      digit |= isDigit(c);
      upper |= isUpper(c);
      lower |= isLower(c);
      ++e;
    }
    size_t rest = e;
    while (rest < text.size() && text[rest] != '\n' && tail(static_cast<unsigned char>(text[rest])))
      ++rest;
    const bool wholeLine = rest >= text.size() || text[rest] == '\n';
    if (e - w < 4 || !wholeLine || !(digit || (upper && lower))) break;
    out.push_back(range{w, e});
    at = e;
  }
  return out;
}

// Where the text after a pass holds what the pass wrote.
std::vector<range> writtenIn(const std::vector<Hints::edit>& edits) {
  std::vector<range> out;
  ptrdiff_t shift = 0;
  for (const Hints::edit& e : edits) {
    const size_t at = static_cast<size_t>(static_cast<ptrdiff_t>(e.start) + shift);
    out.push_back(range{at, at + e.written});
    shift += static_cast<ptrdiff_t>(e.written) - static_cast<ptrdiff_t>(e.end - e.start);
  }
  return out;
}

// hints holds the pre-pass over text itself, or is filled with it when a view
// that is the text itself needs it. written, when given, is where the pass
// before, a whole one with the gates ranBefore open, wrote: a run of the
// text away from it held no high-entropy run then, and holds none now if
// this pass is whole too; nor do the lines away from it hold a finding of a
// family that reads single lines and ran then.
Pass scrubOnce(std::string_view text, const std::vector<std::string>& exact, bool oddValues,
               std::optional<Hints>& hints, const std::vector<range>* written = nullptr,
               uint32_t ranBefore = 0, bool knownASCII = false,
               const std::vector<range>* textMarks = nullptr) {
  Pass out;
  if (text.empty()) return out;
  // An ASCII text is its own view either way: nothing to normalise.
  out.ascii = knownASCII || allASCII(text);
  std::vector<span> all;
  // A view that is the text itself holds the same known values.
  auto knownIn = [&](const View& v) { return v.changed ? nullptr : &all; };
  auto hintsOf = [&](const View& v) -> const Hints* {
    if (v.changed) return nullptr;
    if (!hints) hints.emplace(text);
    return &*hints;
  };

  const View joined = out.ascii ? View{} : normalise(text, false);
  const std::string_view jv = joined.of(text);
  auto oddAt = [&](const View& v) {
    return [&text, &v](size_t e) {
      const size_t t = v.back(e);
      return t > 0 && t <= text.size() && oddSpaceEndsAt(text, t);
    };
  };
  auto back = [](const View& v, std::vector<span> spans) {
    if (v.changed) {
      for (span& s : spans) s = span{v.map[s.start], v.map[s.end], s.kind};
    }
    return spans;
  };
  const View spaced = out.ascii ? View{} : normalise(text, true);
  const std::string_view sv = spaced.of(text);
  const bool onlyJoined = sv == jv && !oddValues;
  out.whole = !joined.changed && onlyJoined;
  all = out.whole && written != nullptr ? knownNear(text, exact, *written)
                                        : exactSpans(text, exact, kind::kKnownSecret);
  std::vector<span> js =
      back(joined, scrub::find(jv, false, oddAt(joined), exact, knownIn(joined), hintsOf(joined),
                               out.whole ? written : nullptr, ranBefore, &out.ran,
                               joined.changed ? nullptr : textMarks));

  std::vector<span> ss;
  if (!onlyJoined)
    ss =
        back(spaced, scrub::find(sv, true, oddAt(spaced), exact, knownIn(spaced), hintsOf(spaced)));

  js = withoutRunOns(text, js, ss);
  all.insert(all.end(), js.begin(), js.end());
  all.insert(all.end(), ss.begin(), ss.end());
  if (all.empty()) return out;
  std::stable_sort(all.begin(), all.end(), [](const span& a, const span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });

  std::string w;
  w.reserve(text.size());
  size_t last = 0;
  // The lines tokens wrapped onto, marked where they stand: spans found while
  // writing, each after the group that found it, taken in the order of the
  // sort from a heap beside the sorted list (spans of the list first where
  // they tie).
  auto later = [](const span& a, const span& b) {
    return a.start != b.start ? a.start > b.start : a.end < b.end;
  };
  std::vector<span> wrapped;
  size_t i = 0;
  auto more = [&] { return i < all.size() || !wrapped.empty(); };
  auto peek = [&]() -> const span& {
    if (wrapped.empty() || (i < all.size() && !later(all[i], wrapped.front()))) return all[i];
    return wrapped.front();
  };
  auto pop = [&] {
    if (wrapped.empty() || (i < all.size() && !later(all[i], wrapped.front()))) {
      ++i;
    } else {
      std::pop_heap(wrapped.begin(), wrapped.end(), later);
      wrapped.pop_back();
    }
  };
  while (more()) {
    const span first = peek();
    pop();
    const size_t start = first.start;
    size_t end = first.end;
    std::string_view k = first.kind;
    while (true) {
      for (; more() && peek().start < end; pop()) {
        end = std::max(end, peek().end);
        if (k == kind::kNeutral) k = peek().kind;
      }
      if (k == kind::kNeutral) break;
      const size_t e = tokenEnd(text, start, end, k);
      if (e == end) break;
      end = e;
    }
    if (k != kind::kNeutral) {
      for (const range& c : wrappedOn(text, start, end)) {
        wrapped.push_back(span{c.start, c.end, k});
        std::push_heap(wrapped.begin(), wrapped.end(), later);
      }
    }
    w.append(text.substr(last, start - last));
    const size_t before = w.size();
    if (k == kind::kNeutral) {
      w.append(kDefusedPrefix);
    } else {
      w.append(kMarkPrefix);
      w.append(k);
      w.push_back(']');
      ++out.counts[std::string(k)];
    }
    out.edits.push_back(Hints::edit{start, end, w.size() - before});
    last = end;
  }
  w.append(text.substr(last));
  out.changed = w != text;
  out.text = std::move(w);
  return out;
}

std::vector<Redaction> toList(const std::map<std::string, int>& counts) {
  std::vector<Redaction> out;
  for (const auto& [k, n] : counts) out.push_back(Redaction{k, n});
  return out;
}

std::string clip(std::string_view text) {
  std::string_view head = text.substr(0, kHalf);
  if (size_t nl = head.rfind('\n'); nl != std::string_view::npos && nl != 0)
    head = head.substr(0, nl);
  std::string_view tail = text.substr(text.size() - kHalf);
  if (size_t nl = tail.find('\n'); nl != std::string_view::npos) tail = tail.substr(nl + 1);
  std::string out;
  out.reserve(head.size() + tail.size() + 11);
  out.append(head).append("\n[clipped]\n").append(tail);
  return out;
}

// A whole pass wrote over every finding it kept: the next reads only near
// what it wrote.
std::optional<std::vector<range>> writtenBy(const Pass& p) {
  return p.whole ? std::optional(writtenIn(p.edits)) : std::nullopt;
}

}  // namespace

FirstPass firstPass(std::string_view text, const std::vector<std::string>& exact, bool oddValues) {
  std::optional<Hints> hints;
  Pass p = scrubOnce(text, exact, oddValues, hints);
  return FirstPass{p.changed ? std::move(p.text) : std::string(text), writtenBy(p), p.ran};
}

namespace {

// Adds to masked the bytes of text that the pass's marks took the place of
// (the defused prefix is no mark).
void noteMasked(std::string_view text, const Pass& p, std::vector<std::string>* masked) {
  if (masked == nullptr) return;
  for (const Hints::edit& e : p.edits) {
    if (e.written > kDefusedPrefix.size())
      masked->emplace_back(text.substr(e.start, e.end - e.start));
  }
}

bool pastDeadline(std::chrono::system_clock::time_point deadline) {
  return deadline != std::chrono::system_clock::time_point{} &&
         std::chrono::system_clock::now() > deadline;
}

}  // namespace

Scrubbed scrubText(std::string_view text, const std::vector<std::string>& exact, bool oddValues) {
  return *scrubText(text, exact, oddValues, nullptr, {});
}

std::optional<Scrubbed> scrubText(std::string_view text, const std::vector<std::string>& exact,
                                  bool oddValues, std::vector<std::string>* masked,
                                  std::chrono::system_clock::time_point deadline) {
  std::optional<Hints> hints;
  Pass first = scrubOnce(text, exact, oddValues, hints);
  if (!first.changed) return Scrubbed{std::string(text), toList(first.counts)};
  noteMasked(text, first, masked);
  std::string cur = std::move(first.text);
  // The pre-pass over the result is that over the text with the written
  // lines read again; it serves the settling test and the next pass.
  if (hints) hints.emplace(Hints(*hints, cur, first.edits));
  // The marks the settling test finds serve the next pass's reading too.
  std::optional<std::vector<range>> marks;
  if (!needsSettling(cur, hints, &marks)) return Scrubbed{std::move(cur), toList(first.counts)};
  std::optional<std::vector<range>> written = writtenBy(first);
  uint32_t ran = first.ran;
  bool extra = false;
  bool ascii = first.ascii;
  for (int pass = 1; pass < kMaxPasses; ++pass) {
    if (pastDeadline(deadline)) return std::nullopt;
    Pass next = scrubOnce(cur, exact, oddValues, hints, written ? &*written : nullptr, ran, ascii,
                          marks ? &*marks : nullptr);
    if (!next.changed) break;
    noteMasked(cur, next, masked);
    marks.reset();
    if (hints) hints.emplace(Hints(*hints, next.text, next.edits));
    cur = std::move(next.text);
    written = writtenBy(next);
    ran = next.ran;
    ascii = next.ascii;
    extra = true;
  }
  if (!extra) return Scrubbed{std::move(cur), toList(first.counts)};
  std::vector<Redaction> counts = CountKinds({cur});
  return Scrubbed{std::move(cur), std::move(counts)};
}

std::vector<std::string> learnedValues(std::string_view masked) {
  std::vector<std::string> out;
  if (has(masked, kMarkPrefix) || has(masked, kDefusedPrefix)) {
    // A foreign mark or a stray prefix is no value of the text's own.
    const std::string bare = withoutMarks(masked);
    if (has(bare, "REDACTED")) return out;
    return learnedValues(bare);
  }
  auto quoteOrPunct = [](unsigned char c) {
    return std::string_view("\"'`,;.:()[]{}<>").find(static_cast<char>(c)) !=
           std::string_view::npos;
  };
  size_t i = 0;
  while (i < masked.size()) {
    while (i < masked.size() && isWhite(static_cast<unsigned char>(masked[i]))) ++i;
    size_t j = i;
    while (j < masked.size() && !isWhite(static_cast<unsigned char>(masked[j]))) ++j;
    std::string_view w = masked.substr(i, j - i);
    i = j;
    // A key's name before its value ("password=", "token:") is no value.
    if (w.ends_with('=') && !w.ends_with("==") && w.find('=') == w.size() - 1) continue;
    if (w.ends_with(':')) continue;
    while (!w.empty() && quoteOrPunct(static_cast<unsigned char>(w.front()))) w.remove_prefix(1);
    while (!w.empty() && (quoteOrPunct(static_cast<unsigned char>(w.back())) || w.back() == '\\'))
      w.remove_suffix(1);
    if (w.size() < 6 || w.size() > 4096) continue;
    bool digit = false, other = false;
    int humps = 0;
    for (size_t k = 0; k < w.size(); ++k) {
      const auto c = static_cast<unsigned char>(w[k]);
      if (isDigit(c))
        digit = true;
      else if (!isAlpha(c))
        other = true;
      if (k > 0 && isUpper(c) && isLower(static_cast<unsigned char>(w[k - 1]))) ++humps;
    }
    // Letters alone read as a word ("Bearer", "Password") unless they hump
    // like a generated value; digits alone under 8 as a number.
    if (!digit && !other && humps < 2) continue;
    if (digit && !other && allOf(w, isDigit) && w.size() < 8) continue;
    out.emplace_back(w);
  }
  return out;
}

Scrubber NewScrubber(const std::vector<std::string>& values) {
  Scrubber s;
  for (const auto& v : values) {
    std::string t(trimSpace(v));
    if (t.size() < 8 || std::find(s.exact_.begin(), s.exact_.end(), t) != s.exact_.end()) continue;
    s.exact_.push_back(std::move(t));
  }
  std::stable_sort(s.exact_.begin(), s.exact_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& v : s.exact_) {
    for (size_t i = 0; i < v.size(); ++i)
      s.oddValues_ |= oddSpaceAt(std::string_view(v).substr(i)) > 0;
  }
  return s;
}

Scrubber Scrubber::WithDeadline(Time t) const {
  Scrubber s = *this;
  s.deadline_ = t;
  return s;
}

Scrubbed Scrubber::Scrub(std::string_view text) const { return scrubNoting(text, nullptr); }

Scrubbed Scrubber::scrubNoting(std::string_view text, std::vector<std::string>* masked) const {
  if (text.empty()) return {};
  const Scrubbed tooLarge{"[REDACTED: too-large-to-scrub]", {Redaction{"too-large-to-scrub", 1}}};
  if (pastDeadline(deadline_)) return tooLarge;
  std::optional<Scrubbed> out;
  if (text.size() > kClipAt) {
    const std::string clipped = clip(text);
    out = scrubText(clipped, exact_, oddValues_, masked, deadline_);
  } else {
    out = scrubText(text, exact_, oddValues_, masked, deadline_);
  }
  return out ? std::move(*out) : tooLarge;
}

Scrubbed Document::Scrub(std::string_view text) {
  std::vector<std::string> masked;
  Scrubbed out = s_.scrubNoting(text, &masked);
  learn(masked);
  if (learned_.empty()) return out;
  int written = 0;
  std::string m = Mask(out.Text, &written);
  if (written > 0) {
    out.Text = std::move(m);
    auto it = std::find_if(out.Redactions.begin(), out.Redactions.end(),
                           [](const Redaction& r) { return r.Kind == kind::kKnownSecret; });
    if (it != out.Redactions.end()) {
      it->Count += written;
    } else {
      out.Redactions.push_back(Redaction{std::string(kind::kKnownSecret), written});
      std::sort(out.Redactions.begin(), out.Redactions.end(),
                [](const Redaction& a, const Redaction& b) { return a.Kind < b.Kind; });
    }
  }
  return out;
}

void Document::learn(const std::vector<std::string>& masked) {
  // Enough for every secret a baton or a conversation gives away; the list
  // bounds the work of Mask.
  constexpr size_t kMaxLearned = 256;
  for (const std::string& m : masked) {
    for (std::string& v : learnedValues(m)) {
      if (learned_.size() >= kMaxLearned) return;
      if (std::find(learned_.begin(), learned_.end(), v) != learned_.end()) continue;
      if (std::find(s_.exact_.begin(), s_.exact_.end(), v) != s_.exact_.end()) continue;
      learned_.push_back(std::move(v));
    }
  }
}

std::string Document::Mask(std::string_view text, int* written) const {
  if (learned_.empty() || text.empty()) return std::string(text);
  // Longest first, so that a value inside a longer one marks the longer.
  std::vector<std::string> values = learned_;
  std::stable_sort(values.begin(), values.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<span> spans = exactSpans(text, values, kind::kKnownSecret);
  if (spans.empty()) return std::string(text);
  // A short value counts only as a whole word: not glued to a letter or
  // digit on either side.
  auto word = [&](const span& s) {
    if (s.end - s.start >= 12) return true;
    const bool before = s.start > 0 && isAlnum(static_cast<unsigned char>(text[s.start - 1]));
    const bool after = s.end < text.size() && isAlnum(static_cast<unsigned char>(text[s.end]));
    return !before && !after;
  };
  const std::vector<range> marks = findMarks(text);
  auto inMark = [&](const span& s) {
    auto it = std::upper_bound(marks.begin(), marks.end(), s.start,
                               [](size_t x, const range& m) { return x < m.end; });
    return it != marks.end() && it->start < s.end;
  };
  std::erase_if(spans, [&](const span& s) { return !word(s) || inMark(s); });
  if (spans.empty()) return std::string(text);
  std::stable_sort(spans.begin(), spans.end(), [](const span& a, const span& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end > b.end;
  });
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t start = spans[i].start;
    size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].start < end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(last, start - last));
    out.append(kMarkPrefix).append(kind::kKnownSecret).push_back(']');
    if (written != nullptr) ++*written;
    last = end;
  }
  out.append(text.substr(last));
  return out;
}

std::string Document::scrubHeader(std::string_view field) {
  if (field.size() > kHeaderCut) {
    size_t cut = kHeaderCut;
    while (cut > 0 && (static_cast<unsigned char>(field[cut]) & 0xC0) == 0x80) --cut;
    field = field.substr(0, cut);
  }
  Document header(s_.WithDeadline(Scrubber::Time{}));
  header.learned_ = std::move(learned_);
  std::string out = header.Scrub(CleanText(field)).Text;
  learned_ = std::move(header.learned_);
  return out;
}

std::function<std::string(std::string_view)> DocumentFilter(Scrubber s) {
  auto doc = std::make_shared<Document>(std::move(s));
  return [doc](std::string_view text) { return doc->Scrub(text).Text; };
}

std::string Document::scrubSection(std::string_view text) { return Scrub(CleanText(text)).Text; }

std::vector<Redaction> CountKinds(const std::vector<std::string_view>& texts) {
  std::map<std::string, int> counts;
  for (std::string_view t : texts) {
    for (const range& m : findMarks(t)) {
      ++counts[std::string(
          t.substr(m.start + kMarkPrefix.size(), m.end - 1 - m.start - kMarkPrefix.size()))];
    }
  }
  return toList(counts);
}

}  // namespace quillmoor::scrub
