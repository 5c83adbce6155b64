// The agents the program ships: six command-line agents, three structured
// agents reached through adapters, and four API agents run by the program's
// own chat command. Their order is the catalog's order before the user's own
// agents are appended.
#pragma once

#include <string_view>
#include <vector>

#include "agent/spec.h"

namespace quillmoor::agent {

// The thirteen built-in agents, as fresh records on every call (callers may
// change what they get). API agents' argument templates are left empty here;
// the catalog's normalisation fills them with chatArgs.
std::vector<Spec> Builtins();

// The argument template of an API agent for the chat command: the agent id,
// the wire, the base address, the agent's own key variables, the model and
// session groups, then the prompt (fresh) or "--resume" (resume).
std::vector<Arg> chatArgs(std::string_view id, std::string_view wire, std::string_view base_url,
                          const std::vector<std::string>& key_env, bool resume);

}  // namespace quillmoor::agent
