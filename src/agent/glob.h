// Shell-style matching of one path element, the grammar of the file globs in
// routing rules: `*` any run of characters other than "/", `?` one such
// character, `[...]` a character class with ranges and a leading `^` for
// negation, and `\` quoting the next character. A linear matcher of our own:
// patterns come from the user's files and never reach a backtracking engine.
#pragma once

#include <optional>
#include <string_view>

namespace quillmoor::agent {

// Whether name matches pattern; nullopt when the pattern is malformed (an
// unclosed "[", an empty class, a trailing backslash...), which matches
// nothing.
std::optional<bool> globMatch(std::string_view pattern, std::string_view name);

// Whether pattern is well formed.
bool validGlob(std::string_view pattern);

}  // namespace quillmoor::agent
