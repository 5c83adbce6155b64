// `chat`: the built-in chat agent an API agent's pane runs.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cmd {

int RunChat(const std::vector<std::string>& args);

// The key stored for an agent with `quillmoor keys set`, trimmed; empty when
// none, for a reserved "@" id, or when keys.json cannot be read.
std::string storedKey(const std::string& id);
// The agent's base address as the catalog reads now; empty when it has none.
std::string catalogEndpoint(const std::string& id);
// The names of this process's variables whose value is the agent's stored
// key, in environment order: the variables no command the model runs may see.
std::vector<std::string> storedKeyVars(const std::string& id);

}  // namespace quillmoor::cmd
