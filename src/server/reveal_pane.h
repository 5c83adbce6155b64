// revealPane: a window asks to be shown one pane (chosen in Find pane, or a
// desktop notification clicked). The tab holding the pane becomes the active
// tab, in whichever open project it is, and the pane its focus; then the
// state is pushed soon. A pane that is no longer open changes nothing, and
// the window is told so.
//
//   server::InstallRevealPaneCommand(hub, [&ws](const std::string& id) {
//     return ws.Pane(id) != nullptr && (ws.RevealPane(id), true);
//   });
#pragma once

#include <functional>
#include <string>

namespace quillmoor::server {

class ControlHub;

// reveal runs on the command loop with the pane id the window sent; false when
// the pane is not open.
void InstallRevealPaneCommand(ControlHub& hub, std::function<bool(const std::string& pane)> reveal);
void UninstallRevealPaneCommand(ControlHub& hub);

}  // namespace quillmoor::server
