// Cleaners for text that agents chose (names, roles, prompts, message lines),
// so that whatever an agent writes fits where it is shown and never passes
// itself off as the user or the program.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::team {

// One line: control characters and white space become single spaces between
// kept runs, none at either end, at most limit runes.
std::string PlainText(std::string_view text, size_t limit);
// Control characters of the first 256 code points removed, at most limit runes.
std::string CleanLine(std::string_view text, size_t limit);
// The text indented as a block: every line starts with indent, tabs become
// four spaces, other control characters are dropped.
std::string Block(std::string_view text, std::string_view indent);
// Lower case with everything but letters and digits removed.
std::string Normalize(std::string_view name);
// Whether a name claims to be the user or the program.
bool Impersonates(std::string_view name);
// The name an agent is shown under: one line of at most 64 runes, prefixed
// "(agent) " when it impersonates.
std::string AgentLabel(std::string_view name);
// One word of a notice: letters, digits and ._-() kept, other runs one space.
std::string noticeWord(std::string_view text, size_t limit, std::string_view fallback);

}  // namespace quillmoor::team
