#include "recordview/clean.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "record/redact.h"

namespace quillmoor::recordview {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Applies the character rules to the character at raw[i]: appends what it
// becomes to out and answers how many bytes it took.
size_t stepChar(std::string_view raw, size_t i, std::string& out) {
  unsigned char b = byteAt(raw, i);
  if (b < 0x80) {
    if (b == '\t' || b == '\n' || (b >= 32 && b <= 126)) out.push_back(static_cast<char>(b));
    return 1;
  }
  size_t size = 1;
  char32_t r = base::utf8::Decode(raw.substr(i), &size);
  if (r == base::utf8::kRuneError && size == 1) {
    out.append(kReplacement);
    return 1;
  }
  if (r == 0x2028 || r == 0x2029) {
    out.push_back('\n');
  } else if (!invisible(r)) {
    out.append(raw.substr(i, size));
  }
  return size;
}

// Tabs and the unusual spaces a secret can be split with.
bool gapChar(char32_t r) {
  return r == 0x09 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

bool hasGap(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = byteAt(s, i);
    if (b < 0x80) {
      if (b == '\t') return true;
      ++i;
      continue;
    }
    size_t size = 1;
    if (gapChar(base::utf8::Decode(s.substr(i), &size))) return true;
    i += size;
  }
  return false;
}

// The final bytes strict mode accepts after exactly one intermediate.
bool strictFinal(unsigned char intermediate, unsigned char final) {
  std::string_view finals;
  switch (intermediate) {
    case ' ':
      finals = "FGLMN";
      break;
    case '#':
      finals = "345678";
      break;
    case '%':
      finals = "@G";
      break;
    case '(':
    case ')':
    case '*':
    case '+':
      finals = "012AB";
      break;
    default:
      return false;
  }
  return finals.find(static_cast<char>(final)) != std::string_view::npos;
}

// One scan for control sequences; the memo of unterminated control strings
// lives as long as the scan.
class seqScan {
 public:
  seqScan(std::string_view raw, bool strict) : raw_(raw), strict_(strict) {}

  std::vector<std::pair<size_t, size_t>> run() {
    std::vector<std::pair<size_t, size_t>> out;
    const size_t n = raw_.size();
    size_t i = 0;
    while (i < n) {
      unsigned char b = byteAt(raw_, i);
      if (b == kEsc) {
        size_t end = skipEscape(i);
        if (end > i + 1) {
          out.emplace_back(i, end);
          i = end;
          continue;
        }
      } else if (b == 0xC2 && i + 1 < n) {
        std::optional<size_t> end = c1(i, byteAt(raw_, i + 1));
        if (end && *end > i + 2) {
          out.emplace_back(i, *end);
          i = *end;
          continue;
        }
      }
      ++i;
    }
    return out;
  }

 private:
  // A C1 control in UTF-8 form at a (0xC2 then c): the sequence's end, or
  // nullopt for none.
  std::optional<size_t> c1(size_t a, unsigned char c) {
    if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
      return skipString(a + 2, c == 0x9D);
    }
    if (c == 0x9B) return csi(a + 2);
    return std::nullopt;
  }

  // The parameters and intermediates of a CSI from j, then its final byte.
  std::optional<size_t> csi(size_t j) {
    const size_t n = raw_.size();
    while (j < n && byteAt(raw_, j) >= 0x20 && byteAt(raw_, j) <= 0x3F) ++j;
    if (j < n && byteAt(raw_, j) >= 0x40 && byteAt(raw_, j) <= 0x7E) return j + 1;
    if (strict_) return std::nullopt;
    return j;
  }

  // The end of the sequence an escape at a starts; a, or a + 1, for none.
  size_t skipEscape(size_t a) {
    const size_t n = raw_.size();
    if (a + 1 >= n) return a;
    unsigned char c = byteAt(raw_, a + 1);
    if (c == '[') return csi(a + 2).value_or(a);
    if (c == ']') return wholeString(a, true);
    if (c == 'P' || c == 'X' || c == '^' || c == '_') return wholeString(a, false);
    if (c >= 0x20 && c <= 0x2F) {
      size_t j = a + 1;
      while (j < n && byteAt(raw_, j) >= 0x20 && byteAt(raw_, j) <= 0x2F) ++j;
      if (j < n && byteAt(raw_, j) >= 0x30 && byteAt(raw_, j) <= 0x7E) {
        if (!strict_) return j + 1;
        if (j == a + 2 && strictFinal(c, byteAt(raw_, j))) return j + 1;
        return a;
      }
      return strict_ ? a : j;
    }
    if (c < 0x30 || c > 0x7E) return a;
    if (!strict_ || c == '7' || c == '8' || c == '=' || c == '>') return a + 2;
    return a;
  }

  size_t wholeString(size_t a, bool bel) {
    if (auto end = skipString(a + 2, bel)) return *end;
    return strict_ ? a : a + 2;
  }

  // The end of a control string whose body starts at from, or nullopt when
  // it is unterminated (a line feed or the end of the text comes first).
  std::optional<size_t> skipString(size_t from, bool bel) {
    std::optional<size_t>& memo = bel ? bel_memo_ : memo_;
    if (memo && from <= *memo) return std::nullopt;
    const size_t n = raw_.size();
    size_t j = from;
    for (; j < n; ++j) {
      unsigned char b = byteAt(raw_, j);
      if (b == '\n') break;
      if (bel && b == kBel) return j + 1;
      if (b == kEsc && j + 1 < n && raw_[j + 1] == '\\') return j + 2;
      if (b == 0xC2 && j + 1 < n && byteAt(raw_, j + 1) == 0x9C) return j + 2;
    }
    memo = j;
    return std::nullopt;
  }

  std::string_view raw_;
  bool strict_;
  std::optional<size_t> bel_memo_, memo_;
};

bool hasIntroducer(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char b = byteAt(raw, i);
    if (b == kEsc) return true;
    if (b == 0xC2 && i + 1 < raw.size()) {
      unsigned char c = byteAt(raw, i + 1);
      if (c == 0x90 || c == 0x98 || c == 0x9B || c == 0x9D || c == 0x9E || c == 0x9F) return true;
    }
  }
  return false;
}

bool insideAny(const std::vector<std::pair<size_t, size_t>>& spans, size_t at) {
  auto it = std::upper_bound(spans.begin(), spans.end(), at,
                             [](size_t v, const std::pair<size_t, size_t>& s) { return v < s.first; });
  if (it == spans.begin()) return false;
  --it;
  return at < it->second;
}

// A reading: its text and, for each byte, its offset in the cleaned text.
struct reading {
  std::string text;
  std::vector<int32_t> offsets;  // empty: the cleaned text itself
};

// The reading without its gap characters, each remaining byte keeping its
// offset; nullopt when it has none.
std::optional<reading> withoutGaps(const reading& r) {
  if (!hasGap(r.text)) return std::nullopt;
  reading out;
  const std::string& s = r.text;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    if (byteAt(s, i) >= 0x80) {
      char32_t c = base::utf8::Decode(std::string_view(s).substr(i), &size);
      if (gapChar(c)) {
        i += size;
        continue;
      }
    } else if (s[i] == '\t') {
      ++i;
      continue;
    }
    for (size_t k = 0; k < size; ++k) {
      out.text.push_back(s[i + k]);
      out.offsets.push_back(r.offsets.empty() ? static_cast<int32_t>(i + k) : r.offsets[i + k]);
    }
    i += size;
  }
  return out;
}

std::string replaceRanges(const std::string& text, std::vector<std::pair<size_t, size_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  size_t copied = 0;  // text[..copied) is written or masked
  bool any = false;
  for (const auto& [start, end] : ranges) {
    if (any && start < copied) {
      copied = std::max(copied, end);
      continue;
    }
    out.append(text, copied, start - copied);
    out.append(record::kMarker);
    copied = end;
    any = true;
  }
  if (copied < text.size()) out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

bool invisible(char32_t r) {
  if (r >= 0x7F && r <= 0x9F) return true;
  if (base::utf8::IsFormat(r)) return true;
  return r == 0x034F || r == 0x115F || r == 0x1160 || r == 0x17B4 || r == 0x17B5 ||
         (r >= 0x180B && r <= 0x180D) || r == 0x3164 || (r >= 0xFE00 && r <= 0xFE0F) ||
         r == 0xFFA0 || (r >= 0xE0100 && r <= 0xE01EF);
}

std::vector<std::pair<size_t, size_t>> sequences(std::string_view raw, bool strict) {
  return seqScan(raw, strict).run();
}

std::string loose(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) i += stepChar(raw, i, out);
  if (out == raw) return std::string(raw);
  return out;
}

Cleaned cleanText(std::string_view raw) {
  Cleaned c;
  if (!hasIntroducer(raw)) {
    c.text = loose(raw);
    return c;
  }
  auto lenient = sequences(raw, false);
  if (lenient.empty()) {
    c.text = loose(raw);
    return c;
  }
  auto strict = sequences(raw, true);
  // T1: the character rules alone, each byte with the raw offset of the
  // character it came from.
  std::string t1;
  std::vector<size_t> from;
  t1.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t before = t1.size();
    size_t took = stepChar(raw, i, t1);
    from.insert(from.end(), t1.size() - before, i);
    i += took;
  }
  view v1{t1, std::vector<int32_t>(t1.size(), -1)};
  for (size_t k = 0; k < t1.size(); ++k) {
    if (insideAny(lenient, from[k])) continue;
    v1.offsets[k] = static_cast<int32_t>(c.text.size());
    c.text.push_back(t1[k]);
  }
  c.views.push_back(v1);
  if (strict.size() != lenient.size()) {
    view v2;
    for (size_t k = 0; k < t1.size(); ++k) {
      if (insideAny(strict, from[k])) continue;
      v2.text.push_back(t1[k]);
      v2.offsets.push_back(v1.offsets[k]);
    }
    c.views.push_back(std::move(v2));
  }
  return c;
}

std::string redactCleaned(const std::string& text, const std::vector<view>& views) {
  if (views.empty() && !hasGap(text)) return record::Redact(text);
  std::vector<reading> readings;
  readings.push_back(reading{text, {}});
  if (auto g = withoutGaps(readings[0])) readings.push_back(std::move(*g));
  for (const view& v : views) {
    reading r{v.text, v.offsets};
    auto g = withoutGaps(r);
    readings.push_back(std::move(r));
    if (g) readings.push_back(std::move(*g));
  }
  std::vector<std::pair<size_t, size_t>> ranges;
  for (const reading& r : readings) {
    for (const record::Span& s : record::RedactSpans(r.text)) {
      if (r.offsets.empty()) {
        ranges.emplace_back(s.Start, s.End);
        continue;
      }
      int32_t first = -1, last = -1;
      for (size_t k = s.Start; k < s.End && k < r.offsets.size(); ++k) {
        if (r.offsets[k] < 0) continue;
        if (first < 0) first = r.offsets[k];
        last = r.offsets[k];
      }
      if (first >= 0) ranges.emplace_back(static_cast<size_t>(first), static_cast<size_t>(last) + 1);
    }
  }
  if (ranges.empty()) return record::Redact(text);
  return record::Redact(replaceRanges(text, std::move(ranges)));
}

}  // namespace quillmoor::recordview
