// The pane commands over the live workspace. Kept apart from paneinfo.cpp so
// that the commands can be used without linking the workspace.
#include "base/text.h"
#include "server/paneinfo.h"
#include "server/structured_feed.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

StructuredLookup WorkspaceStructuredPane(workspace::Workspace& ws) {
  return [&ws](const std::string& pane) -> std::shared_ptr<StructuredPane> {
    auto p = ws.Pane(pane);
    if (!p) return nullptr;
    return std::dynamic_pointer_cast<StructuredPane>(ws.Runtime(p));
  };
}

PaneCommandDeps WorkspacePaneDeps(workspace::Workspace& ws) {
  PaneCommandDeps d;
  d.details = [&ws](const std::string& pane) -> std::optional<workspace::PaneDetails> {
    auto [details, found] = ws.PaneDetailsOf(pane, false);
    if (!found) return std::nullopt;
    return details;
  };
  d.paths = [&ws](const std::string& pane) { return ws.PanePathsFinder(pane); };
  d.focused = [&ws] {
    auto p = ws.FocusedPane();
    return p ? p->ID : std::string();
  };
  d.all = [&ws] { return ws.AllPaneDetails(); };
  // The name the projects list shows for the root: a group's own name for
  // its primary, the member's name for another of its repos.
  d.project_name = [&ws](const std::string& root) {
    const std::string key = base::CleanPath(root);
    for (const workspace::Project& pr : ws.Projects()) {
      if (base::CleanPath(pr.Root) == key) return pr.Name;
      for (const workspace::RepoSummary& r : pr.Members) {
        if (base::CleanPath(r.Root) == key) return r.Name;
      }
    }
    return std::string();
  };
  d.exists = [&ws](const std::string& pane) { return ws.Pane(pane) != nullptr; };
  d.structured = WorkspaceStructuredPane(ws);
  d.send = [&ws](const std::string& pane, const std::string& text,
                 bool allow_shell) -> base::Result<PaneSendResult> {
    auto [r, st] = ws.SendToPane(pane, text, allow_shell);
    if (!st) return base::Unexpected(st.error());
    return PaneSendResult{
        .queued = r.Queued, .shell = r.Shell, .waiting = r.Waiting, .routed = r.Routed};
  };
  return d;
}

}  // namespace quillmoor::server
