/*
 * Picks the Claude Code home folder from the agent's own environment entries, then the process
 * environment, then .claude under the user's home, and gives an empty string when none is known.
 */
#include "session/transcript/claude_home.h"

#include <string_view>

#include "base/fs.h"

namespace quillmoor::session::transcript {

namespace {

constexpr std::string_view kConfigVar = "CLAUDE_CONFIG_DIR";

std::string homeClaudeDir() {
  auto home = base::HomeDir();
  if (!home || home->empty()) return "";
  return base::JoinPath(*home, ".claude");
}

}  // namespace

std::string claudeHome() {
  std::string dir = base::Getenv("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return dir;
  return homeClaudeDir();
}

std::string ClaudeHomeFor(const agent::Spec& spec) {
  const std::string* last = nullptr;
  for (const auto& entry : spec.Env) {
    if (entry.size() > kConfigVar.size() && entry.compare(0, kConfigVar.size(), kConfigVar) == 0 &&
        entry[kConfigVar.size()] == '=') {
      // A later entry overwrites an earlier one, so the last duplicate wins.
      last = &entry;
    }
  }
  if (last == nullptr) return claudeHome();
  std::string value = last->substr(kConfigVar.size() + 1);
  if (!value.empty()) return value;
  // An entry that is present but empty goes straight to the default, past the variable claudeHome
  // reads.
  return homeClaudeDir();
}

}  // namespace quillmoor::session::transcript
