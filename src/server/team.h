// The agent API's team routes as the window server answers them: /team,
// /msg, /inbox and /task each run their workspace step on the command loop,
// the model's one writer, wait for it without a time limit, and answer the
// route's JSON record. A window server that closes first makes every waiting
// and later request answer "the workspace is shutting down".
//
// A message sent, a message read and a board change mark the windows' state
// dirty, so that unread counts and task marks follow; listings do not. The
// fifth handler, the mail notice of a hook reply, asks the workspace directly.
#pragma once

#include <functional>

namespace quillmoor::hooks {
class Server;
}  // namespace quillmoor::hooks

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

class Loop;

// Installs the notice handler and the four route handlers; mark_dirty asks for a state push and never blocks.
void InstallTeamHandlers(hooks::Server& api, Loop& loop, workspace::Workspace& ws,
                         std::function<void()> mark_dirty);
// Takes them off again (the routes answer 503 from then on).
void UninstallTeamHandlers(hooks::Server& api);

}  // namespace quillmoor::server
