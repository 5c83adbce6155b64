// The checks of the main command's -agent flag against the agent catalogue.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmoor::cmd {

// Refuses an -agent id the catalogue does not offer (the caller exits 2);
// prints "quillmoor: <warning>" when the agent is known but cannot run here.
base::Status CheckStartAgent(const std::string& agent);

}  // namespace quillmoor::cmd
