// The commands with which a window changes its tabs, panes, layouts and
// project list, sends prompts, and quits, restarts, detaches or saves. Each is
// one step on the command loop: it checks what it was given, calls the
// workspace, answers a refusal with a notice to the sending window only, and
// ends a command that did its work with one prompt state push.
//
//   server::InstallWorkspaceCommands(srv.hub(), {
//       .ws = &ws,
//       .save_layouts = [&] { return ws.SaveLayouts(); },
//       .quit = [&] { srv.RequestQuit(); },
//       .restart = [&] { srv.RequestRestart(); },
//       .detach = [&] { srv.Detach(); },
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

class ControlHub;

struct WorkspaceCommandDeps {
  workspace::Workspace* ws = nullptr;  // required; used on the command loop only
  // Every layout and the list of open projects (quit, restart, detach,
  // save); empty: the workspace's SaveAll.
  std::function<base::Status()> save_all;
  // Every layout, after a pane's auto-review switch changed; empty: the
  // workspace's SaveLayouts.
  std::function<base::Status()> save_layouts;
  // Start-up's operations, run on a task of the hub's own; may be empty.
  std::function<void()> quit;
  std::function<void()> restart;  // empty: quit
  // Marks the server detached once and starts its detach operation.
  std::function<void()> detach;
  base::Clock* clock = nullptr;  // null: the machine's clock
};

// Registers the window commands of tabs, panes, layouts and projects for this
// hub's windows.
void InstallWorkspaceCommands(ControlHub& hub, WorkspaceCommandDeps deps);
void UninstallWorkspaceCommands(ControlHub& hub);

// A tab title from a window's text: white space runs folded to one blank,
// the ends trimmed, more than 40 characters cut to 40, trimmed, and "…".
std::string TabTitle(std::string_view text);

// The sentence that reports closeFinishedPanes.
std::string ClosedFinishedNotice(int64_t closed, int64_t tabs, int64_t locked);

}  // namespace quillmoor::server
