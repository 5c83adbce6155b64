// The `agents` subcommand: the agents and roles this machine can run.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cmd {

// args: the words after "agents", ignored. Always returns 0.
int RunAgents(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd
