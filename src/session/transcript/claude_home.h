// Where Claude Code keeps its own files (its settings and stored
// conversations), as Claude Code itself decides it: CLAUDE_CONFIG_DIR when
// set, else ".claude" in the home folder. An agent whose environment sets
// CLAUDE_CONFIG_DIR runs with that folder instead.
#pragma once

#include <string>

#include "agent/spec.h"

namespace quillmoor::session::transcript {

// Claude Code's home folder for this process's environment: a non-empty
// CLAUDE_CONFIG_DIR, else <home>/.claude, else "" when there is no home folder.
std::string claudeHome();

// Claude Code's home folder for a pane of this agent: the last entry of the
// agent entry's env that sets CLAUDE_CONFIG_DIR decides (its value when non-empty,
// else <home>/.claude, else ""); without one, claudeHome().
std::string ClaudeHomeFor(const agent::Spec& spec);

}  // namespace quillmoor::session::transcript
