// `chat`: the built-in chat agent an API agent's pane runs.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cmd {

int RunChat(const std::vector<std::string>& args);

}  // namespace quillmoor::cmd
