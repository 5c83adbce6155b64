// The shape shared by the settings subcommands (`knowledge`, `wake`): an
// optional action word first, then flags. Help, a bad flag or a stray word
// print the command's usage (help to out, a mistake to err) and end the run.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace quillmoor::cmd {

// Writes s to f at once (the run may end before stdio would flush).
void WriteNow(std::FILE* f, std::string_view s);

// The action word (args[0] when it is not a flag, else fallback) and where
// the words after it start.
struct ActionWord {
  std::string action;
  size_t next = 0;
};
ActionWord TakeAction(const std::vector<std::string>& args, std::string fallback);

// Parses args from next on with fs, which prints nothing of its own. nullopt
// when the run goes on; otherwise what the run answers: Ok after help (-h or
// the action "help") was printed to out, kErrAlreadyReported after the usage
// was printed to err for a bad flag or a word left over.
std::optional<base::Status> ParseActionFlags(base::FlagSet& fs, const ActionWord& word,
                                             const std::vector<std::string>& args,
                                             std::string_view usage, std::FILE* out,
                                             std::FILE* err);

}  // namespace quillmoor::cmd
