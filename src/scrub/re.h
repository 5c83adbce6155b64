// Regular expressions of the scrubber: compiled once from fixed patterns, and
// walked match by match the way every detector reads them (leftmost first,
// without overlap, with byte offsets).
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "scrub/ascii.h"

namespace quillmoor::scrub {

// A fixed pattern; a pattern that does not compile is a programming error.
std::unique_ptr<re2::RE2> compileRe(std::string_view pattern);

using Groups = std::vector<std::string_view>;

inline size_t offsetIn(std::string_view text, std::string_view part) {
  return static_cast<size_t>(part.data() - text.data());
}
inline size_t endIn(std::string_view text, std::string_view part) {
  return offsetIn(text, part) + part.size();
}

// Matches re in text[pos, end) (text before pos is context for "^" and
// "\\b"); on success g holds the whole match and g.size() - 1 groups.
bool matchIn(const re2::RE2& re, std::string_view text, size_t pos, size_t end,
             re2::RE2::Anchor anchor, Groups& g);

// Calls fn(groups) for every match of re in each of the stretches
// [w.start, w.end) of text in turn, the rest of the text serving as context:
// groups[0] is the whole match and a group that took no part a null view.
// After an empty match the search goes on one byte further.
template <class Windows, class F>
void eachMatchIn(const re2::RE2& re, std::string_view text, const Windows& ws, F&& fn) {
  Groups g(static_cast<size_t>(re.NumberOfCapturingGroups() + 1));
  for (const auto& w : ws) {
    size_t pos = w.start;
    while (pos <= w.end) {
      if (!matchIn(re, text, pos, w.end, re2::RE2::UNANCHORED, g)) break;
      const size_t end = endIn(text, g[0]);
      fn(g);
      pos = g[0].empty() ? end + 1 : end;
    }
  }
}

// eachMatchIn for a pattern made of head, a pattern whose groups are all of
// its groups but the last ones, and a tail those take that nothing in head
// can end differently (the rest of a line, or a quoted value and its
// quote): the whole match is found by the pattern's automaton alone, and
// the groups by head, matched from the whole match's start. fn(match,
// groups, headEnd) gets the whole match, head's groups (groups[0] head's
// match) and where head's match ends. Finding the groups of a long match
// with the pattern itself would walk the whole match with RE2's slowest
// engine; head's match is short.
template <class Windows, class F>
void eachMatchByHead(const re2::RE2& re, const re2::RE2& head, std::string_view text,
                     const Windows& ws, F&& fn) {
  Groups whole(1);
  Groups g(static_cast<size_t>(head.NumberOfCapturingGroups() + 1));
  for (const auto& w : ws) {
    size_t pos = w.start;
    while (pos <= w.end) {
      if (!matchIn(re, text, pos, w.end, re2::RE2::UNANCHORED, whole)) break;
      const size_t start = offsetIn(text, whole[0]);
      const size_t end = endIn(text, whole[0]);
      // A match of the pattern opens with one of head, so head always
      // matches here.
      if (matchIn(head, text, start, end, re2::RE2::ANCHOR_START, g))
        fn(whole[0], g, endIn(text, g[0]));
      pos = whole[0].empty() ? end + 1 : end;
    }
  }
}

// The windows of ws (stretches with a start and an end) that hold a byte of
// set at an offset i of text where at(i) holds. A detector whose every match
// holds such a byte, found by a test that cheaply rules out the rest, runs
// its expression only there: each call of the expression costs far more
// than the test, and no window it drops could have given a match.
template <class Windows, class At>
Windows windowsWith(std::string_view text, Windows ws, std::string_view set, At at) {
  std::erase_if(ws, [&](const auto& w) { return !anyByteOfAt(text, w.start, w.end, set, at); });
  return ws;
}

}  // namespace quillmoor::scrub
