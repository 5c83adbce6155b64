#include "cmd/agents_cmd.h"

#include <cstdio>

#include "hooks/agents_listing.h"

namespace quillmoor::cmd {

int RunAgents(const std::vector<std::string>&) {
  std::string text = hooks::ListAgents(hooks::RealCatalog());
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace quillmoor::cmd
