// Hands the workspace's handlers to the local agent API. Kept apart so that
// code which only feeds events in (tests among them) need not link the server.

#include "workspace/internal.h"

namespace quillmoor::workspace {

void Workspace::InstallHandlers(hooks::Server& api) {
  api.SetHookHandler([this](const hooks::Event& ev) { HandleHook(ev); });
  api.SetReviewHandler(
      [this](const std::string& pane, const hooks::Event& ev) { return ReviewTool(pane, ev); });
  api.SetPeerNameHandler([this](const hooks::PeerNameRequest& r) {
    return PeerNameReported(r.Pane, r.Name, "", r.Launch);
  });
  api.SetLaunchCheck([this](const std::string& pane, const std::string& launch) {
    return LaunchMatches(pane, launch);
  });
  api.SetCallerCheck([this](const std::string& pane, const std::string& launch) {
    return CallerRefusal(pane, launch);
  });
  uninstall_ = [&api] {
    api.SetCallerCheck({});
    api.SetHookHandler({});
    api.SetReviewHandler({});
    api.SetPeerNameHandler({});
    api.SetLaunchCheck({});
  };
}

}  // namespace quillmoor::workspace
