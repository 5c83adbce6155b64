// The pre-pass over a view: one walk over its bytes notes, line by line, which
// of the words that the detectors' findings cannot do without occur there, so
// that a detector whose matches never cross a line break reads only the lines
// that could give it a finding instead of the whole text.
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "base/word_starts.h"
#include "record/invisible.h"
#include "scrub/ascii.h"
#include "scrub/detect.h"

namespace quillmoor::scrub {
namespace {

struct hintWord {
  std::string_view text;  // lower case; the scan folds ASCII letters
  uint32_t cls;
};

// Every strict secret name holds one of the first seven (an API, access or
// private key holds "key", credentials "cred", passwords and passwd "pass"
// and pwd "pw"), and so does every word of the scrubber's gate.
constexpr std::array kHintWords = {
    hintWord{"pass", Hints::kSecretWords},
    hintWord{"pw", Hints::kSecretWords},
    hintWord{"secret", Hints::kSecretWords},
    hintWord{"token", Hints::kSecretWords},
    hintWord{"key", Hints::kSecretWords},
    hintWord{"auth", Hints::kSecretWords},
    hintWord{"cred", Hints::kSecretWords},
    hintWord{"cookie", Hints::kCookie},
    hintWord{"sk_", Hints::kVendor},
    hintWord{"shp", Hints::kVendor},
    hintWord{"dop_v1_", Hints::kVendor},
    hintWord{"id_", Hints::kKeyFile},
    hintWord{".pem", Hints::kKeyFile},
    hintWord{".key", Hints::kKeyFile},
    hintWord{".p12", Hints::kKeyFile},
    hintWord{".pfx", Hints::kKeyFile},
    hintWord{".jks", Hints::kKeyFile},
    hintWord{"://", Hints::kScheme},
    hintWord{"export", Hints::kExport},
    hintWord{"setx", Hints::kExport},
    hintWord{"name:", Hints::kName},
    hintWord{"env", Hints::kEnvRead},
    hintWord{"<%", Hints::kEnvRead},
    hintWord{"len", Hints::kEnvRead},
    // The programs of the command-line detector, each by a part that every
    // spelling of its name holds.
    hintWord{"mysql", Hints::kProgram},
    hintWord{"mariadb", Hints::kProgram},
    hintWord{"sshpass", Hints::kProgram},
    hintWord{"redis", Hints::kProgram},
    hintWord{"curl", Hints::kProgram},
    hintWord{"htpasswd", Hints::kProgram},
    hintWord{"docker", Hints::kProgram},
    hintWord{"podman", Hints::kProgram},
    hintWord{"helm", Hints::kProgram},
    hintWord{"vault", Hints::kProgram},
    hintWord{"az", Hints::kProgram},
    hintWord{"doctl", Hints::kProgram},
    hintWord{"zip", Hints::kProgram},
    hintWord{"gpg", Hints::kProgram},
    hintWord{"7z", Hints::kProgram},
    hintWord{"aws", Hints::kProgram},
    hintWord{"http", Hints::kProgram},
    hintWord{"xh", Hints::kProgram},
    hintWord{"authorization", Hints::kAuthHeader},
    hintWord{"string", Hints::kGoType},
    hintWord{"byte", Hints::kGoType},
    hintWord{"map[", Hints::kGoType},
    hintWord{"pass=", Hints::kForm},
    hintWord{"pw=", Hints::kForm},
};

constexpr unsigned char foldHint(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// The class a single byte gives its line: the signs some families need. A
// byte outside ASCII gives none by itself; the code point it begins may give
// its line every class (see mayHideWords).
constexpr uint32_t classOf(unsigned char c) {
  switch (c) {
    case '@':
      return Hints::kAt;
    case '=':
      return Hints::kEquals;
    case ':':
      return Hints::kColon;
    case '|':
    case '>':
      return Hints::kBlockSign;
    case '"':
    case '\'':
    case '`':
      return Hints::kQuote;
    case '-':
      return Hints::kDash;
    default:
      return 0;
  }
}

// Whether a code point outside ASCII may stand for, or hide inside, one of
// the words and signs the hints note: a hidden character inside a name (a
// name with one is still a secret name), a space or look-alike that a view
// folds, the two letters that match "k" and "s" without regard to case
// (the Kelvin sign, the long s) and the dotted and dotless i, and any byte
// that is not UTF-8. Every other one (an arrow, a letter with an accent, a
// typographic quote) spells none of them: the detectors' patterns are
// ASCII.
bool mayHideWords(char32_t r, size_t size) {
  if (r == base::utf8::kRuneError && size == 1) return true;
  if (r == 0x017F || r == 0x212A || r == 0x0130 || r == 0x0131) return true;
  if (r >= 0xFF01 && r <= 0xFF5E) return true;
  if (r == 0x00A0 || r == 0x2007 || r == 0x202F || r == 0x3000) return true;
  if (record::invisible(r) || base::utf8::IsSpace(r)) return true;
  return ignorable(r);
}

// Whether a line holds a code point of mayHideWords: then it holds every
// class.
bool hidesWords(std::string_view text, size_t from, size_t to) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = from;
  while (i < to) {
    // Eight bytes at a time over ASCII.
    while (i + 8 <= to) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    while (i < to && p[i] < 0x80) ++i;
    if (i >= to) return false;
    size_t size = 1;
    const char32_t r = base::utf8::Decode(text.substr(i, to - i), &size);
    if (mayHideWords(r, size)) return true;
    i += size;
  }
  return false;
}

// Two bytes read as one number in memory order, the index of the pair table.
uint16_t pairAt(const unsigned char* p) {
  uint16_t two;
  std::memcpy(&two, p, sizeof two);
  return two;
}

// The lists of words that begin with the same pair of bytes, and what the
// walk reads for each pair of bytes of a text.
struct hintTable {
  std::vector<std::vector<uint8_t>> lists;
  // For each list, the folded bytes that may follow its pair: most common
  // pairs of prose ("re", "en", "to") stop here.
  std::vector<std::array<uint64_t, 4>> third;

  hintTable() {
    std::array<uint8_t, 65536> folded{};
    // For each pair of bytes as they stand in a text (either case of a
    // letter), 1 + the index of the list of words that begin with it, or 0.
    std::array<uint8_t, 65536> bucket{};
    for (size_t id = 0; id < kHintWords.size(); ++id) {
      std::string_view t = kHintWords[id].text;
      const unsigned k = (static_cast<unsigned char>(t[0]) << 8) | static_cast<unsigned char>(t[1]);
      if (folded[k] == 0) {
        lists.emplace_back();
        third.emplace_back();
        folded[k] = static_cast<uint8_t>(lists.size());
      }
      lists[folded[k] - 1].push_back(static_cast<uint8_t>(id));
      auto& next = third[folded[k] - 1];
      if (t.size() == 2) {
        next.fill(~uint64_t{0});
      } else {
        const auto c = static_cast<unsigned char>(t[2]);
        for (unsigned char v : {c, static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 32 : c)})
          next[v >> 6] |= uint64_t{1} << (v & 63);
      }
    }
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        const unsigned k = (foldHint(static_cast<unsigned char>(a)) << 8) |
                           foldHint(static_cast<unsigned char>(b));
        bucket[(a << 8) | b] = folded[k];
      }
    }
    // One entry for each (class of the first byte, list) that occurs.
    entryClass.push_back(0);
    entryList.push_back(0);
    // The class depends on the first byte alone: for each first byte, the
    // entry of each list is looked up once among those made so far.
    for (unsigned a = 0; a < 256; ++a) {
      const uint32_t cls = classOf(static_cast<unsigned char>(a));
      std::array<uint8_t, 256> entryOf{};  // by list; 0 while not yet looked up
      for (unsigned b = 0; b < 256; ++b) {
        const uint8_t list = bucket[(a << 8) | b];
        if (cls == 0 && list == 0) continue;
        if (entryOf[list] == 0) {
          size_t e = 1;
          while (e < entryClass.size() && (entryClass[e] != cls || entryList[e] != list)) ++e;
          if (e == entryClass.size()) {
            if (e > 255) std::abort();  // the words and classes are fixed: a programming error
            entryClass.push_back(cls);
            entryList.push_back(list);
          }
          entryOf[list] = static_cast<uint8_t>(e);
        }
        const unsigned char two[2] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b)};
        pair[pairAt(two)] = entryOf[list];
      }
    }
  }

  // By two bytes read as one number in memory order: 0 when the first byte
  // has no class and no word begins with the pair, which is most pairs of a
  // text; else the index of the first byte's class and of the pair's list.
  std::array<uint8_t, 65536> pair{};
  std::vector<uint32_t> entryClass;
  std::vector<uint8_t> entryList;
  // Where a word, a byte with a class or a line break may stand.
  base::WordStarts starts{startWords()};

 private:
  static std::vector<base::WordStarts::Word> startWords() {
    static constexpr std::array<char, 256> kBytes = [] {
      std::array<char, 256> b{};
      for (unsigned c = 0; c < 256; ++c) b[c] = static_cast<char>(c);
      return b;
    }();
    std::vector<base::WordStarts::Word> out;
    for (const hintWord& w : kHintWords) out.push_back({w.text, true});
    for (unsigned c = 0; c < 256; ++c) {
      if (c == '\n' || classOf(static_cast<unsigned char>(c)) != 0)
        out.push_back({std::string_view(&kBytes[c], 1), false});
    }
    return out;
  }
};

const hintTable& hintTab() {
  static const hintTable t;
  return t;
}

// The index of "token" among kHintWords.
constexpr size_t kTokenWord = [] {
  size_t i = 0;
  while (kHintWords[i].text != "token") ++i;
  return i;
}();

// Whether the "token" at i ends a JSON key that counts a model's tokens
// ("input_tokens":42, as every reply of an agent's stored conversation
// carries in its usage): "tokens" closed by a quote, a colon, one to nine
// digits and a comma or a closing brace. Such a key names a number that no
// detector takes for a secret, so the word there gives its line no secret
// word; a secret elsewhere on the line is named by a word of its own.
bool countsTokens(const unsigned char* p, size_t i, size_t n) {
  size_t k = i + 5;
  if (k + 3 >= n || p[k] != 's' || p[k + 1] != '"' || p[k + 2] != ':') return false;
  k += 3;
  const size_t digits = k;
  while (k < n && p[k] >= '0' && p[k] <= '9' && k - digits < 10) ++k;
  return k > digits && k - digits <= 9 && k < n && (p[k] == ',' || p[k] == '}');
}

bool hintAt(std::string_view text, size_t i, std::string_view w) {
  if (text.size() - i < w.size()) return false;
  for (size_t j = 2; j < w.size(); ++j) {
    if (foldHint(static_cast<unsigned char>(text[i + j])) != static_cast<unsigned char>(w[j]))
      return false;
  }
  return true;
}

}  // namespace

inline void Hints::add(const hotLine& l) {
  if (l.mask & kSecretWords) worded_.push_back(static_cast<uint32_t>(hot_.size()));
  hot_.push_back(l);
  any_ |= l.mask;
}

Hints::Hints(std::string_view text) {
  if (text.empty()) return;
  // Room for a hot line every 32 bytes at once: most lines hold some sign,
  // and growing the list line by line costs a copy at every doubling.
  hot_.reserve(text.size() / 32 + 1);
  scanLines(text, 0, text.size());
}

void Hints::scanLines(std::string_view text, size_t from, size_t lastStart) {
  const hintTable& t = hintTab();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  if (from > lastStart || from > n) return;
  // The lines that start in [from, lastStart] end at the first line break
  // at or after lastStart.
  const size_t probe = std::min(lastStart, n);
  const void* nl = std::memchr(p + probe, '\n', n - probe);
  const size_t end =
      nl == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char*>(nl) - p);
  size_t lineStart = from;
  uint32_t mask = 0;
  auto endLine = [&](size_t lineEnd) {
    if (mask != kAll && hidesWords(text, lineStart, lineEnd)) mask = kAll;
    if (mask != 0) add(hotLine{lineStart, lineEnd, mask});
    mask = 0;
    lineStart = lineEnd + 1;
  };
  // The filter names every line break, every byte that has a class and
  // every place a word may begin; the pair table tells the rest. No word
  // holds a line break, so the pair of a line's last byte and the break
  // after it counts for that byte's class alone, as does the text's last
  // byte.
  t.starts.each(text, from, end, [&](size_t i) {
    if (p[i] == '\n') {
      endLine(i);
      return;
    }
    if (i + 1 == n) {
      mask |= classOf(p[i]);
      return;
    }
    const uint8_t e = t.pair[pairAt(p + i)];
    if (e == 0) return;
    mask |= t.entryClass[e];
    const uint8_t b = t.entryList[e];
    if (b == 0) return;
    const unsigned char c3 = i + 2 < n ? p[i + 2] : 0;
    if (((t.third[b - 1][c3 >> 6] >> (c3 & 63)) & 1) == 0) return;
    for (uint8_t id : t.lists[b - 1]) {
      if (!hintAt(text, i, kHintWords[id].text)) continue;
      if (id == kTokenWord && countsTokens(p, i, n)) continue;
      mask |= kHintWords[id].cls;
    }
  });
  endLine(end);
}

Hints::Hints(const Hints& before, std::string_view after, const std::vector<edit>& edits) {
  if (after.empty()) return;
  // Most lines are kept as they were: room for them made at once.
  hot_.reserve(before.hot_.size());
  worded_.reserve(before.worded_.size());
  // What a line notes depends on its own bytes only: no word holds a line
  // break, and the byte after a line's end is a line break or nothing. So a
  // line of after that no written stretch touches, nor the break before or
  // after it, is a line of the text before, moved by the edits before it.
  // Copies before's lines that start in [from, to) of the text before,
  // moved by shift (after's offset minus before's).
  size_t h = 0;
  auto keep = [&](size_t from, size_t to, ptrdiff_t shift) {
    while (h < before.hot_.size() && before.hot_[h].start < from) ++h;
    for (; h < before.hot_.size() && before.hot_[h].start < to; ++h) {
      const hotLine& l = before.hot_[h];
      add(hotLine{static_cast<size_t>(static_cast<ptrdiff_t>(l.start) + shift),
                  static_cast<size_t>(static_cast<ptrdiff_t>(l.end) + shift), l.mask});
    }
  };
  ptrdiff_t shift = 0;  // after's offset minus before's, past the edits so far
  size_t clean = 0;     // after's offset where the untouched lines resume
  for (size_t i = 0; i < edits.size();) {
    // The lines the edit touches, with those of the edits that touch them too.
    const ptrdiff_t cleanShift = shift;  // that of the untouched lines before
    const size_t a = edits[i].start + static_cast<size_t>(shift);
    size_t b = a + edits[i].written;
    shift += static_cast<ptrdiff_t>(edits[i].written) -
             static_cast<ptrdiff_t>(edits[i].end - edits[i].start);
    ++i;
    const size_t from = lineStartOf(after, a);
    size_t to = lineEndOf(after, b);
    while (i < edits.size() && edits[i].start + static_cast<size_t>(shift) <= to + 1) {
      b = edits[i].start + static_cast<size_t>(shift) + edits[i].written;
      shift += static_cast<ptrdiff_t>(edits[i].written) -
               static_cast<ptrdiff_t>(edits[i].end - edits[i].start);
      ++i;
      // An edit on the line already found ends there too: a long line of
      // many edits is looked through once.
      if (b > to) to = lineEndOf(after, b);
    }
    // The untouched lines before them, then the touched ones read anew.
    keep(static_cast<size_t>(static_cast<ptrdiff_t>(clean) - cleanShift),
         static_cast<size_t>(static_cast<ptrdiff_t>(from) - cleanShift), cleanShift);
    scanLines(after, from, to);
    clean = to + 1;
  }
  keep(static_cast<size_t>(static_cast<ptrdiff_t>(clean) - shift), std::string_view::npos, shift);
}

Hints Hints::near(std::string_view text, const std::vector<range>& written, Reach reach) const {
  Hints out{std::string_view()};
  out.from_ = &lines();
  out.any_ = any_;
  out.near_ = &written;
  out.reach_ = reach;
  if (reach == Reach::kWindows) return out;
  // For each stretch of written, the hot lines from the one reach bytes
  // before its start to its own: the same for every detector that asks, so
  // found once.
  const size_t before = reach == Reach::kLineAnd256 ? 256 : 0;
  const std::vector<hotLine>& hot = out.from_->hot_;
  out.nearHot_.reserve(written.size());
  // The line last found: many stretches may stand on one long line, which is
  // then looked for once, not once a stretch.
  size_t lineLo = 1, lineHi = 0;
  auto lineOf = [&](size_t at) {
    if (at < lineLo || at > lineHi) {
      lineLo = lineStartOf(text, at);
      lineHi = lineEndOf(text, at);
    }
    return std::pair{lineLo, lineHi};
  };
  for (const range& r : written) {
    const size_t from = lineOf(r.start > before ? r.start - before : 0).first;
    const size_t to = lineOf(r.start).second;
    const auto first = std::lower_bound(hot.begin(), hot.end(), from,
                                        [](const hotLine& l, size_t x) { return l.start < x; });
    const auto last = std::upper_bound(first, hot.end(), to,
                                       [](size_t x, const hotLine& l) { return x < l.start; });
    out.nearHot_.push_back(
        {static_cast<uint32_t>(first - hot.begin()), static_cast<uint32_t>(last - hot.begin())});
  }
  return out;
}

std::vector<range> Hints::nearLines(uint32_t mask, uint32_t need, size_t before) const {
  std::vector<range> out;
  const std::vector<hotLine>& hot = lines().hot_;
  for (const auto& [lo, hi] : nearHot_) {
    for (auto it = hot.begin() + lo; it != hot.begin() + hi; ++it) {
      if ((it->mask & mask) == 0 || (it->mask & need) == 0) continue;
      appendJoined(out, range{it->start > before ? it->start - before : 0, it->end}, 1);
    }
  }
  return out;
}

bool Hints::far(std::string_view text, range w) const {
  // From the start of the line two lines before the window's first line:
  // a hot line there carried on over one more line would have joined it.
  // (A window opens at most one byte, its line break, before its line.)
  size_t from = w.start;
  for (int k = 0; k < 3 && from > 0; ++k) from = lineStartOf(text, from - 1);
  // To the end of the line after it, and at least 256 bytes on.
  size_t to = w.end < text.size() ? lineEndOf(text, w.end + 1) : w.end;
  to = std::max(to, std::min(text.size(), w.end + 257));
  auto it = std::lower_bound(near_->begin(), near_->end(), from,
                             [](const range& r, size_t x) { return r.end < x; });
  return it == near_->end() || it->start > to;
}

std::vector<range> Hints::windows(std::string_view text, const Hints* h, uint32_t mask,
                                  size_t before, size_t linesAfter, uint32_t need) {
  std::vector<range> out;
  if (h == nullptr) {
    out.push_back(range{0, text.size()});
    return out;
  }
  if ((h->any_ & mask) == 0 || (h->any_ & need) == 0) return out;
  if (h->near_ && h->reach_ != Reach::kWindows && linesAfter == 0)
    return h->nearLines(mask, need, before);
  size_t room = 0;
  auto take = [&](const hotLine& l) {
    if ((l.mask & mask) == 0 || (l.mask & need) == 0) return;
    const size_t a = l.start > before ? l.start - before : 0;
    size_t b = l.end;
    for (size_t k = 0; k < linesAfter && b < text.size(); ++k) {
      const void* nl = std::memchr(text.data() + b + 1, '\n', text.size() - b - 1);
      b = nl == nullptr ? text.size()
                        : static_cast<size_t>(static_cast<const char*>(nl) - text.data());
    }
    // A window a line at most: room made once, at the first, rather than
    // grown line by line.
    if (out.empty()) out.reserve(room);
    // Lines next to each other are read as one stretch, as the whole text
    // would be read there.
    appendJoined(out, range{a, b}, 1);
  };
  const Hints& lines = h->lines();
  if (mask == kSecretWords) {
    room = lines.worded_.size();
    for (uint32_t i : lines.worded_) take(lines.hot_[i]);
  } else {
    room = lines.hot_.size();
    for (const hotLine& l : lines.hot_) take(l);
  }
  if (h->near_) std::erase_if(out, [&](const range& w) { return h->far(text, w); });
  return out;
}

}  // namespace quillmoor::scrub
