/*
 * Tells by binary search in a sorted range table whether a code point renders as nothing, and
 * copies text without such code points. Both strippers walk the bytes by index, step over ASCII
 * undecoded, and append the pending stretch in one piece when an invisible code point ends it. The
 * cut-tracking one also notes where runs were taken out, as running totals that orig adds back to
 * turn a stripped offset into an original one.
 */
#include "record/invisible.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/utf8.h"

namespace quillmoor::record {
namespace {

struct Range {
  char32_t lo, hi;
};

// Sorted, non-overlapping: Cf, Variation_Selector and
// Other_Default_Ignorable_Code_Point above U+007F.
constexpr std::array kInvisible = {
    Range{0x00AD, 0x00AD},   Range{0x034F, 0x034F},   Range{0x0600, 0x0605},
    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},
    Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},   Range{0x115F, 0x1160},
    Range{0x17B4, 0x17B5},   Range{0x180B, 0x180F},   Range{0x200B, 0x200F},
    Range{0x202A, 0x202E},   Range{0x2060, 0x206F},   Range{0x3164, 0x3164},
    Range{0xFE00, 0xFE0F},   Range{0xFEFF, 0xFEFF},   Range{0xFFA0, 0xFFA0},
    Range{0xFFF0, 0xFFFB},   Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD},
    Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3}, Range{0x1D173, 0x1D17A},
    Range{0xE0000, 0xE0FFF},
};

// Decodes the code point at s[i] (s[i] >= 0x80) and its length.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  size_t size = 1;
  char32_t r = base::utf8::Decode(s.substr(i), &size);
  return {r, size};
}

}  // namespace

bool invisible(char32_t r) {
  if (r < 0x80) return false;
  // Finds the first range that starts after r, so the range before it is the sole candidate. For
  // 0x200D that step back lands on 0x200B to 0x200F and matches; 0x2010 lands on the same range
  // and fails the hi test.
  auto it = std::upper_bound(kInvisible.begin(), kInvisible.end(), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == kInvisible.begin()) return false;
  --it;
  return r <= it->hi;
}

Stripped stripInvisible(std::string_view s) {
  Stripped out;
  size_t i = 0;
  size_t kept = 0;  // s[kept..i) is pending copy
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, size] = decodeAt(s, i);
    if (invisible(r)) {
      if (!out.had) {
        out.had = true;
        out.text.reserve(s.size());
      }
      out.text.append(s.substr(kept, i - kept));
      kept = i + size;
    }
    i += size;
  }
  if (!out.had) {
    out.text.assign(s);
    return out;
  }
  out.text.append(s.substr(kept));
  return out;
}

StrippedCuts stripInvisibleCuts(std::string_view s) {
  StrippedCuts out;
  out.text.reserve(s.size());
  size_t removed = 0;
  size_t i = 0;
  size_t kept = 0;  // s[kept, i) is still to be copied
  bool inRun = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    // ASCII, eight bytes at a time, is copied later in one piece.
    if (p[i] < 0x80) {
      while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // The mask tests the top bit of eight bytes at once; a hit means a non-ASCII byte is among
        // them, and the byte loop below finds it.
        if ((w & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      while (i < s.size() && p[i] < 0x80) ++i;
      inRun = false;
      continue;
    }
    auto [r, size] = decodeAt(s, i);
    if (invisible(r)) {
      out.text.append(s.substr(kept, i - kept));
      kept = i + size;
      removed += size;
      // Adjacent invisible code points share one cut: nothing was appended between them, so at is
      // unchanged and just the total grows. "a", two U+200B and "b" give the single cut {1, 6}.
      if (inRun) {
        out.cuts.back().removed = removed;
      } else {
        out.cuts.push_back(cut{out.text.size(), removed});
        inRun = true;
      }
    } else {
      inRun = false;
    }
    i += size;
  }
  out.text.append(s.substr(kept));
  return out;
}

size_t orig(const std::vector<cut>& cuts, size_t pos) {
  // A cut at pos itself counts, so an offset on a cut maps behind the removed run: with the cut
  // {1, 6}, 1 becomes 7 and 0 stays 0.
  auto it = std::upper_bound(cuts.begin(), cuts.end(), pos,
                             [](size_t p, const cut& c) { return p < c.at; });
  if (it == cuts.begin()) return pos;
  return pos + std::prev(it)->removed;
}

}  // namespace quillmoor::record
