#include "cmd/agents_cmd.h"

#include <cstdio>

#include "cmd/team_cmd.h"
#include "hooks/agents_listing.h"

namespace quillmoor::cmd {

int RunAgents(const std::vector<std::string>&) {
  // Names, models and install lines come from agents.json as written.
  std::string text = printable(hooks::ListAgents(hooks::RealCatalog()));
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace quillmoor::cmd
