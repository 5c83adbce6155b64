// resumeConversation: a window chose a stored conversation on the Resume
// sheet. The pane that already shows it comes forward, or a new tab of the
// project on show resumes it; a refusal ("that conversation is no longer
// stored", ...) comes back to that window as an error notice, a success as a
// state push to every window.
//
//   server::InstallResumeConversationCommand(hub, [&ws](auto&... a) {
//     return ws.OpenConversationAs(a...);
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmoor::server {

class ControlHub;

// Runs on the command loop: (conversation id, folder, tab title, agent id).
using OpenConversationFn =
    std::function<base::Status(const std::string& id, const std::string& folder,
                               const std::string& title, const std::string& agent)>;

void InstallResumeConversationCommand(ControlHub& hub, OpenConversationFn open);
void UninstallResumeConversationCommand(ControlHub& hub);

// The tab title for a resumed conversation: its summary cut to 24
// characters (then "…"), or the folder's last element when it has none.
std::string titleFor(std::string_view summary, std::string_view folder);

}  // namespace quillmoor::server
