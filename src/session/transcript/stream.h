// The wording every conversation view gives tool output and edits, so that a
// Claude Code pane, a chat pane and a structured pane read alike: one line of
// a long output (the whole of it offered as a detail), the size of a diff in
// lines, and the first line of a text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quillmoor::session::transcript {

// One line standing for a tool's output, and whether the output holds more
// than that line (and should be offered whole). One line of at most 4096
// bytes stands for itself; anything longer shows its first line cut to 80
// characters, with "(N lines)" after it when there are several.
std::pair<std::string, bool> SummarizeToolOutput(std::string_view output);

// "+A -R lines changed" for a unified diff: the added and removed lines, the
// "+++" and "---" headers not counted.
std::string DiffSummary(std::string_view diff);

// The first line of the trimmed text, cut to n characters (then "…").
std::string OneLine(std::string_view text, size_t n);

}  // namespace quillmoor::session::transcript
