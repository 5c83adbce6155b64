// Display cleaning of recorded text: recorded tool output can hold terminal
// control sequences (colours, cursor moves, titles), control characters and
// invisible characters. cleanText turns such a text into plain display text;
// redactCleaned then masks secrets in it so that taking the sequences out can
// neither reveal nor assemble a secret the redaction layer would have caught:
// it looks in the cleaned text and in alternative readings of it ("views",
// the text with the sequences' printable bytes still in, each byte knowing
// its place in the cleaned text), each also without tabs and unusual spaces,
// and masks in the cleaned text whatever any reading shows.
//
//   recordview::Cleaned c = recordview::cleanText(raw);
//   std::string shown = recordview::redactCleaned(c.text, c.views);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmoor::recordview {

// An alternative reading of a cleaned text: for each byte of text, the
// offset of that byte in the cleaned text, or -1 when it is not there.
struct view {
  std::string text;
  std::vector<int32_t> offsets;
};

struct Cleaned {
  std::string text;
  std::vector<view> views;  // none when the text held no control sequence
};

// The text without control sequences, control characters (tab and line feed
// stay) and invisible characters; U+2028 and U+2029 become line feeds and
// bytes that start no valid character become U+FFFD.
Cleaned cleanText(std::string_view raw);

// The cleaned text with every secret that any reading shows replaced by
// "[redacted]", then redacted once more as a whole.
std::string redactCleaned(const std::string& text, const std::vector<view>& views);

// The character rules alone (cleanText's answer for a text without control
// sequences); a text they leave alone comes back unchanged.
std::string loose(std::string_view raw);

// --- Inner steps, exposed for tests.

// The display test of invisible characters: U+007F to U+009F, format
// characters (Cf), and a few fillers and selectors (U+034F, U+115F, U+1160,
// U+17B4, U+17B5, U+180B to U+180D, U+3164, U+FE00 to U+FE0F, U+FFA0,
// U+E0100 to U+E01EF). Wider than the redaction layer's test, which leaves
// the C1 controls to the character rules.
bool invisible(char32_t r);

// The control sequences of raw as [start, end) byte spans in ascending
// order: strict counts only complete, well-formed sequences; lenient also
// incomplete ones, up to where they break.
std::vector<std::pair<size_t, size_t>> sequences(std::string_view raw, bool strict);

}  // namespace quillmoor::recordview
