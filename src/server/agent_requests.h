// The handlers the window server installs on the local agent API for the
// requests agents make of the workspace: spawn (start a helper pane) and the
// session-start context of a hook reply. Close is in server.h (HandleClose).
// Each runs on the API's request thread and changes or reads the model only in
// steps posted to the command loop; none waits on a person.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "hooks/api.h"

namespace quillmoor::agent {
class Catalog;
}  // namespace quillmoor::agent

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

class ControlHub;
class Loop;
class Reachability;

// What the spawn handler works with. The workspace is only touched on loop.
struct SpawnDeps {
  Loop* loop = nullptr;
  workspace::Workspace* ws = nullptr;
  std::function<void()> changed;  // marks the server's state changed
  // The windows asked to allow a baton that leaves its company (none: such a
  // baton is refused as if no window were open), and the server's close,
  // which ends that wait.
  ControlHub* hub = nullptr;
  std::stop_token closing{};
  // Routes a helper started without an agent or model (none: no routing).
  Reachability* reach = nullptr;
};

// Carries out an agent's spawn request (the API checked its token and that it
// comes from its parent pane) and answers through reply; refusals are
// sentences for the agent. A baton that leaves its company is a question to
// the desk's windows: the handler returns meanwhile, and the start runs on
// the API's workers after a "Send it".
void HandleSpawn(const SpawnDeps& d, hooks::SpawnRequest req, std::stop_token stop,
                 hooks::SpawnReply reply);

// The agent and model a helper in role gets: the role must exist and the
// asking role (empty: none) may start it; an agent or model asked for stays.
base::Result<std::pair<std::string, std::string>> chooseInRole(
    const agent::Catalog& cat, const std::string& asking_role, const std::string& role,
    const std::string& agent, const std::string& model, const std::string& default_agent);

// The role rules of a spawn request, on the command loop: fills the request's
// agent and model from the role asked for, or refuses.
base::Status applyRole(workspace::Workspace& ws, hooks::SpawnRequest& req);

// The session-start context of pane: render's text, computed on the command
// loop, or empty when the loop does not answer within limit (the step still
// runs and its late answer is dropped).
std::string HandleContext(Loop& loop, std::function<std::string(const std::string&)> render,
                          const std::string& pane,
                          std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace quillmoor::server
