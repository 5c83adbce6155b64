// resumeConversation: a window chose a stored conversation on the Resume
// sheet. The pane that already shows it comes forward, or a new tab of the
// project on show resumes it; a refusal ("that conversation is no longer
// stored", ...) comes back to that window as an error notice, a success as a
// state push to every window.
//
//   server::InstallResumeConversationCommand(
//       hub, [&ws](auto&... a) { return ws.OpenConversationAs(a...); },
//       [&ws] { return ws.ActiveRoot(); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::workspace {
struct KnownBranch;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

class ControlHub;

// Runs on the command loop: (conversation id, folder, tab title, agent id,
// the branch of the folder a new pane would start in, read off the loop).
using OpenConversationFn = std::function<base::Status(
    const std::string& id, const std::string& folder, const std::string& title,
    const std::string& agent, const workspace::KnownBranch& known)>;
// Runs on the command loop: the folder a conversation without one opens in.
using ActiveRootFn = std::function<std::string()>;

// The command runs on the window's reader, not the loop: the folder's branch
// is read there (git may take seconds, and every window waits while the loop
// does), then the conversation opens on the loop; the window's own later
// commands wait their turn.
void InstallResumeConversationCommand(ControlHub& hub, OpenConversationFn open,
                                      ActiveRootFn active_root);
void UninstallResumeConversationCommand(ControlHub& hub);

// The tab title for a resumed conversation: its summary cut to 24
// characters (then "…"), or the folder's last element when it has none.
std::string titleFor(std::string_view summary, std::string_view folder);

}  // namespace quillmoor::server
