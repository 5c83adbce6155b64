// High-entropy runs: long runs of characters that look random, judged piece
// by piece so that names, paths, hosts, hashes and UUIDs around them stay.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "scrub/ascii.h"
#include "scrub/detect.h"
#include "scrub/re.h"

namespace quillmoor::scrub {
namespace {

constexpr size_t kMinRun = 24;

// Bytes a candidate run may hold: ASCII, not white space, no quote, bracket,
// ",", ";", backtick or "|".
constexpr std::array<bool, 256> kRunByte = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x21; c < 0x7F; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"'<>(){}[],;`|")) t[c] = false;
  return t;
}();

struct EntropyPatterns {
  std::unique_ptr<re2::RE2> roots = compileRe(
      "^/(?:usr|etc|home|var|tmp|opt|srv|mnt|bin|sbin|lib|lib64|proc|dev|root|sys|run|Users|"
      "private|Library|Applications|Volumes)/");
  std::unique_ptr<re2::RE2> host =
      compileRe(R"re(^[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}$)re");
  std::unique_ptr<re2::RE2> urlStart = compileRe(R"re(^[A-Za-z][A-Za-z0-9+.\-]*://)re");
  std::unique_ptr<re2::RE2> winStart =
      compileRe(R"re(^(?:[A-Za-z]:[\\/]|%[A-Za-z_][A-Za-z0-9_]*%[\\/]|\\\\))re");
};

const EntropyPatterns& entropyPats() {
  static const EntropyPatterns p;
  return p;
}

bool hexLike(std::string_view s) {
  if (s.empty() || !isHex(static_cast<unsigned char>(s[0]))) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!isHex(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool hasSlash(std::string_view s) {
  return std::memchr(s.data(), '/', s.size()) != nullptr ||
         std::memchr(s.data(), '\\', s.size()) != nullptr;
}

}  // namespace

double entropy(std::string_view s) {
  if (s.empty()) return 0;
  // -sum p log2 p over the distinct bytes, with p = c / n, is log2 n less
  // sum c log2 c over n: the logarithms of small counts come from a table,
  // and only the bytes the text holds are visited. Called for every word
  // and every join of wrapped lines, so its cost is the detectors'.
  static const std::array<double, 1024> kCLog2C = [] {
    std::array<double, 1024> t{};
    for (size_t c = 1; c < t.size(); ++c)
      t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  std::array<uint32_t, 256> counts;  // only the entries of distinct are read
  std::array<uint8_t, 256> distinct;
  size_t kinds = 0;
  std::array<bool, 256> seen{};
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!seen[c]) {
      seen[c] = true;
      counts[c] = 0;
      distinct[kinds++] = c;
    }
    ++counts[c];
  }
  const double n = static_cast<double>(s.size());
  double sum = 0;
  for (size_t k = 0; k < kinds; ++k) {
    const uint32_t c = counts[distinct[k]];
    sum += c < kCLog2C.size() ? kCLog2C[c]
                              : static_cast<double>(c) * std::log2(static_cast<double>(c));
  }
  return std::log2(n) - sum / n;
}

bool acronymWord(std::string_view w) {
  while (!w.empty() && isDigit(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  if (w.size() < 8 || !allOf(w, isAlpha)) return false;
  size_t i = 0;
  auto lowerRun = [&](size_t from) {
    size_t k = from;
    while (k < w.size() && isLower(static_cast<unsigned char>(w[k]))) ++k;
    return k - from;
  };
  size_t parts = 0;
  bool acronym = false;
  size_t lead = lowerRun(0);
  if (lead == 1) return false;
  if (lead > 1) ++parts;
  i = lead;
  while (i < w.size()) {
    size_t caps = 0;
    while (i + caps < w.size() && isUpper(static_cast<unsigned char>(w[i + caps]))) ++caps;
    if (i + caps == w.size()) {
      if (caps < 2) return false;
      ++parts;
      acronym = true;
      i += caps;
      break;
    }
    if (caps >= 3) {
      acronym = true;
      ++parts;
      i += caps;
      size_t low = lowerRun(i);
      if (low == 0) return false;
      ++parts;
      i += low;
    } else {
      // One or two capitals: the lower-case run must follow the first one.
      size_t low = lowerRun(i + 1);
      if (low == 0) return false;
      ++parts;
      i += 1 + low;
    }
  }
  return acronym && parts >= 3 && 7 * parts <= 2 * w.size();
}

bool isNameWord(std::string_view s) {
  std::string_view w = s;
  while (!w.empty() && isDigit(static_cast<unsigned char>(w.back()))) w.remove_suffix(1);
  if (w.empty() || allOf(w, isLower) || allOf(w, isUpper)) return true;
  // A lower-case start, then capitalised words, then capitals.
  size_t i = 0;
  while (i < w.size() && isLower(static_cast<unsigned char>(w[i]))) ++i;
  size_t groups = 0;
  while (i + 1 < w.size() && isUpper(static_cast<unsigned char>(w[i])) &&
         isLower(static_cast<unsigned char>(w[i + 1]))) {
    ++i;
    while (i < w.size() && isLower(static_cast<unsigned char>(w[i]))) ++i;
    ++groups;
  }
  if (groups > 0) {
    size_t k = i;
    while (k < w.size() && isUpper(static_cast<unsigned char>(w[k]))) ++k;
    if (k == w.size()) return true;
  }
  return acronymWord(s);
}

bool nameLike(std::string_view s) {
  for (auto [part, at] : splitAny(s, "_-.")) {
    (void)at;
    if (!part.empty() && !isNameWord(part)) return false;
  }
  return true;
}

bool identPart(std::string_view s) {
  size_t digitRuns = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t k = i;
    if (isDigit(c)) {
      while (k < s.size() && isDigit(static_cast<unsigned char>(s[k]))) ++k;
      if (k - i > 3 || ++digitRuns > 3) return false;
    } else if (isAlpha(c)) {
      while (k < s.size() && isAlpha(static_cast<unsigned char>(s[k]))) ++k;
      if (!isNameWord(s.substr(i, k - i))) return false;
    } else {
      return false;
    }
    i = k;
  }
  return true;
}

bool identLike(std::string_view s) {
  for (auto [part, at] : splitAny(s, "./\\:@_-")) {
    (void)at;
    if (!part.empty() && !identPart(part)) return false;
  }
  return true;
}

bool pathLike(std::string_view s) {
  // Each pattern below is tried only where the byte its every match needs
  // stands: a call of the pattern costs far more than that look. A root
  // path opens with '/', and a host name holds a '.'.
  if (s.starts_with('/') && re2::RE2::PartialMatch(s, *entropyPats().roots)) return true;
  for (std::string_view p : {"./", "../", "~/", ".\\", "..\\", "~\\"}) {
    if (s.starts_with(p)) return true;
  }
  if (!hasSlash(s)) return false;
  const Parts parts = splitAny(s, "/\\");
  size_t i = 0;
  for (auto [part, at] : parts) {
    (void)at;
    if (i++ == 3) break;
    if (part.find('.') != std::string_view::npos &&
        re2::RE2::PartialMatch(part, *entropyPats().host))
      return true;
  }
  size_t count = 0, nonEmpty = 0, good = 0;
  for (auto [part, at] : parts) {
    (void)at;
    ++count;
    if (part.empty()) continue;
    ++nonEmpty;
    if (nameLike(part) || hexLike(part)) ++good;
  }
  if (nonEmpty == 0) return false;
  if (good == nonEmpty) return true;
  return count >= 3 && 5 * good >= 3 * nonEmpty;
}

bool randomRun(std::string_view s) {
  if (s.size() < kMinRun) return false;
  if (s.size() >= 64 && allOf(s, isHex)) return true;
  // By comparisons rather than the table, so that the loop vectorises.
  unsigned char digit = 0, lower = 0, upper = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    digit |= static_cast<unsigned char>(c - '0') < 10;
    lower |= static_cast<unsigned char>(c - 'a') < 26;
    upper |= static_cast<unsigned char>(c - 'A') < 26;
  }
  if (!(digit && lower && upper)) return false;
  // The entropy first: it reads each byte once, where the name tests split
  // the run and judge each part, and most runs that fail fail it.
  if (entropy(s) < (s.size() < 32 ? 4.0 : 4.2)) return false;
  return !nameLike(s) && !identLike(s);
}

bool looksRandom(std::string_view s) {
  if (hasSlash(s) && pathLike(s)) return false;
  return randomRun(s);
}

void partSpans(std::string_view s, size_t at, std::string_view seps, size_t min,
               std::vector<range>& out) {
  for (auto [part, off] : splitAny(s, seps)) {
    if (part.size() >= min && randomRun(part))
      out.push_back(range{at + off, at + off + part.size()});
  }
}

void pathSpans(std::string_view part, size_t at, std::vector<range>& out) {
  for (auto [seg, off] : splitAny(part, "/\\")) {
    if (seg.size() > 23 && randomRun(seg)) {
      out.push_back(range{at + off, at + off + seg.size()});
    } else {
      partSpans(seg, at + off, ".:@", kMinRun, out);
    }
  }
}

void pieceSpans(std::string_view piece, size_t at, std::vector<range>& out) {
  if (piece.size() <= 23) return;
  if (!hasSlash(piece)) {
    if (piece.find('.') != std::string_view::npos) {
      partSpans(piece, at, ".", kMinRun, out);
    } else if (randomRun(piece)) {
      out.push_back(range{at, at + piece.size()});
    }
    return;
  }
  if (pathLike(piece)) {
    pathSpans(piece, at, out);
  } else if (randomRun(piece)) {
    out.push_back(range{at, at + piece.size()});
  }
}

namespace {

// Whether part may open as a Windows path does: with a drive letter and ':',
// a '%' or a backslash, so the pattern is tried only then.
bool mayOpenWinPath(std::string_view part) {
  if (part.empty()) return false;
  const auto c = static_cast<unsigned char>(part[0]);
  return c == '%' || c == '\\' || (isAlpha(c) && part.size() > 1 && part[1] == ':');
}

}  // namespace

void valueSpans(std::string_view part, size_t at, std::vector<range>& out) {
  if ((mayOpenWinPath(part) && re2::RE2::PartialMatch(part, *entropyPats().winStart)) ||
      (hasSlash(part) && pathLike(part))) {
    pathSpans(part, at, out);
    return;
  }
  for (auto [piece, off] : splitAny(part, ":")) pieceSpans(piece, at + off, out);
}

void wordSpans(std::string_view run, size_t at, std::vector<range>& out) {
  // Every span comes from randomRun on a piece of the run, which needs a
  // digit, a lower-case and an upper-case letter, or 64 hex digits in a row:
  // a run without them gives nothing, whatever it is split into.
  // The classes are gathered with one table lookup a byte; the hex run is
  // looked for only when they fall short and the run could hold one.
  constexpr uint8_t kMixed = byteclass::kDigit | byteclass::kLower | byteclass::kUpper;
  uint8_t seen = 0;
  for (char ch : run) {
    seen |= byteclass::kTable[static_cast<unsigned char>(ch)];
    if ((seen & kMixed) == kMixed) break;
  }
  if ((seen & kMixed) != kMixed) {
    if (run.size() < 64) return;
    size_t hexRun = 0, longestHex = 0;
    for (char ch : run) {
      hexRun = isHex(static_cast<unsigned char>(ch)) ? hexRun + 1 : 0;
      longestHex = std::max(longestHex, hexRun);
    }
    if (longestHex < 64) return;
  }
  // A URL's scheme ends in "://": a run without it is no URL.
  if (run.find("://") != std::string_view::npos &&
      re2::RE2::PartialMatch(run, *entropyPats().urlStart)) {
    const size_t rest = run.find("://") + 3;
    const size_t q = firstOf(run, "/?#", rest);
    if (q == std::string_view::npos) return;  // a bare host is never a secret
    partSpans(run.substr(q), at + q, "/?&=#:", kMinRun, out);
    return;
  }
  for (auto [part, off] : splitAny(run, "=")) valueSpans(part, at + off, out);
}

namespace {

// The runs of text[lo, hi), which must not run on past either end.
void runsIn(std::string_view text, size_t lo, size_t hi, std::vector<range>& out) {
  auto runByte = [&](size_t at) { return kRunByte[static_cast<unsigned char>(text[at])]; };
  // No run of kMinRun bytes or more begins in [i, i + kMinRun) without
  // covering i + kMinRun - 1, so that byte alone is looked at first: most
  // words are short, and where it is no run byte the whole stretch is
  // passed over. i is lo or follows a byte that ends a run.
  size_t i = lo;
  while (hi - i >= kMinRun) {
    const size_t probe = i + kMinRun - 1;
    if (!runByte(probe)) {
      i = probe + 1;
      continue;
    }
    size_t start = probe;
    while (start > i && runByte(start - 1)) --start;
    size_t k = probe + 1;
    while (k < hi && runByte(k)) ++k;
    if (k - start >= kMinRun) wordSpans(text.substr(start, k - start), start, out);
    i = k;
  }
}

}  // namespace

std::vector<range> entropySpans(std::string_view text) {
  std::vector<range> out;
  runsIn(text, 0, text.size(), out);
  return out;
}

std::vector<range> entropySpansNear(std::string_view text, const std::vector<range>& near) {
  std::vector<range> out;
  auto runByte = [&](size_t at) { return kRunByte[static_cast<unsigned char>(text[at])]; };
  size_t lo = 0, hi = 0;  // the stretch gathered so far, empty at first
  for (const range& r : near) {
    // Out to the ends of the runs that touch r, so that a run is read whole.
    size_t from = std::min(r.start, text.size()), to = std::min(r.end, text.size());
    while (from > 0 && runByte(from - 1)) --from;
    while (to < text.size() && runByte(to)) ++to;
    if (hi > lo && from <= hi) {
      hi = std::max(hi, to);
      continue;
    }
    if (hi > lo) runsIn(text, lo, hi, out);
    lo = from, hi = to;
  }
  if (hi > lo) runsIn(text, lo, hi, out);
  return out;
}

}  // namespace quillmoor::scrub
