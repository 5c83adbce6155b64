/*
 * Runs the hook on the process's own standard descriptors, then returns 0 regardless.
 */
#include "cmd/hook_cmd.h"

#include <unistd.h>

#include "hooks/commands.h"

namespace quillmoor::cmd {

int RunHook(const std::vector<std::string>& args) {
  hooks::Hook(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return 0;
}

}  // namespace quillmoor::cmd
