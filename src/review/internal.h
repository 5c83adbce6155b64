// What both reviewers share: the characters that end a review of a shell
// command at once (they chain, redirect, substitute, quote, escape or expand
// patterns, so the words the shell would run are not the words a reviewer
// reads), and the command of a Bash tool input.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor::review {

inline constexpr std::string_view kShellChars = "|&;<>`$(){}\n'\"\\*?[";

inline bool HasShellChar(std::string_view command) {
  return command.find_first_of(kShellChars) != std::string_view::npos;
}

// The string member "command" of a tool input given as a JSON object; empty
// when there is none or the input does not parse.
std::string commandOf(std::string_view input);

// Whether a plain read of the command, run in dir, would leave the project:
// a word that leads through a link outside dir or to a secret file, a
// recursive grep that follows links, or one whose folders hold a file with a
// secret's name. An unreadable dir counts as leaving.
bool readsOutside(std::string_view command, const std::string& dir);

}  // namespace quillmoor::review
