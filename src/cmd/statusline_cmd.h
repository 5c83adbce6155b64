// The `statusline` subcommand: Claude Code's status-line command.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cmd {

// args: the words after "statusline". Returns the exit status.
int RunStatusline(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd
