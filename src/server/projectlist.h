// The project list's edits from a window: forgetRecent, renameProject,
// archiveProject, reorderProjects and removeProject. Each runs its step on the
// command loop while the window's reader waits; a failure is told to that
// window, a success reloads the projects' names, order and archive marks and
// pushes the state soon; either way the window then gets a fresh recents
// list.
//
//   server::InstallProjectListCommands(hub, {
//       .open_roots = [&] { return ws.OpenRoots(); },
//       .reload_meta = [&] { ws.ReloadProjectMeta(); },
//       .close_project = [&](const std::string& root) { return ws.CloseProject(root); },
//       .send_recents = [&](ControlClient& w) { ... },
//   });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillmoor::server {

class ControlClient;
class ControlHub;

struct ProjectListDeps {
  // loop: the roots of the open projects.
  std::function<std::vector<std::string>()> open_roots;
  // loop: reloads the projects' names, order and archive marks.
  std::function<void()> reload_meta;
  // loop: closes an open project. Without it an open project is not removed.
  std::function<base::Status(const std::string& root)> close_project;
  // Sends the window a fresh list of recent projects.
  std::function<void(ControlClient& window)> send_recents;
};

// Registers the five commands for this hub's windows.
void InstallProjectListCommands(ControlHub& hub, ProjectListDeps deps);
void UninstallProjectListCommands(ControlHub& hub);

}  // namespace quillmoor::server
