// The agents a window may pick for a new pane, as the Make-baton dialog's
// agent and model select shows them: each with its models (priced where the
// vendor's own endpoint is used), its default model, how to install it, and
// why it cannot start here when it cannot.
//
//   base::Json list = agentChoices(ws, ws.Catalog().Specs, now);
#pragma once

#include <vector>

#include "agent/spec.h"
#include "base/json.h"
#include "base/text.h"

namespace quillmoor::workspace {
class Workspace;
}

namespace quillmoor::server {

// One choice per agent that is not hidden, in the given order: "id", "name",
// "models", "default", "unavailable", "install", "askTrust", each but the
// first two left out when empty. "unavailable" is the text of the refusal
// AgentSpecByID gives for the agent.
base::Json agentChoices(workspace::Workspace& ws, const std::vector<agent::Spec>& specs,
                        const base::Time& now);

}  // namespace quillmoor::server
