/*
 * Runs the status-line hook on the process's own standard input, output and error.
 */
#include "cmd/statusline_cmd.h"

#include <unistd.h>

#include "hooks/commands.h"

namespace quillmoor::cmd {

int RunStatusline(const std::vector<std::string>& args) {
  return hooks::Statusline(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace quillmoor::cmd
