// The `hook` subcommand: Claude Code's hook command for every lifecycle event.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cmd {

// args: the words after "hook". Always returns 0.
int RunHook(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd
