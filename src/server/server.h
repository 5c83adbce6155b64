// The window server: the loopback HTTP server through which every window of
// the running instance reaches it. It listens on 127.0.0.1 on a port the
// kernel picks, behind a random token (in the address as ?t=, then as a
// cookie the page sets) and the host guard; it serves the embedded front end,
// the control and terminal WebSockets, and the instance API a second start
// uses (instance_api.h). It owns the command loop, the only writer of the
// workspace model, and the three periodic loops (git facts of the panes on
// show, usage refresh, layout save).
//
//   auto srv = server::Server::New({.pool = &pool, .workspace = ws.get(),
//                                   .model = server::WorkspaceModel(*ws)});
//   fmt::print("{}\n", (*srv)->URL());      // http://127.0.0.1:PORT/?t=TOKEN
//   open_window((*srv)->WindowURL());        // a one-time link
//   (*srv)->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"
#include "server/versions.h"
#include "server/window.h"

namespace quillmoor::base {
class WorkerPool;
}

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::remote {
class Access;
class Listener;
}  // namespace quillmoor::remote

namespace quillmoor::hooks {
class Server;
struct CloseRequest;
struct CloseResult;
}  // namespace quillmoor::hooks

namespace quillmoor::helpers {
class Supervisor;
class Installer;
}  // namespace quillmoor::helpers

namespace quillmoor::server {

class Loop;
class ControlHub;
class TermHub;
class ArtifactConsent;

// What the window server's own routes and loops ask of the workspace. The
// members marked "loop" run on the command loop only; an empty member is an
// operation this build does not have (its route or loop step says so, or
// skips it).
struct Model {
  // loop: the number of open projects.
  std::function<int()> project_count;
  // loop: opens a folder as a project; the error's text is shown as it is.
  std::function<base::Status(const std::string& path)> open_project;
  // loop: the pane ids of every tab on show.
  std::function<std::vector<std::string>()> visible_panes;
  // loop: the periodic save: every open project's layout, and the list of
  // open projects once it was reopened (Workspace::SaveRunning).
  std::function<base::Status()> save_layouts;
  // loop: reopens the other projects of the last run; the failures met
  // (an empty error when none).
  std::function<base::Error()> restore_session;
  // Off the loop: refreshes the git facts of those panes, applying results
  // through post (which runs a closure on the loop).
  std::function<void(std::vector<std::string> panes,
                     std::function<void(std::function<void()>)> post)>
      refresh_git;

  // loop: what an agent's close request needs.
  std::function<bool(const std::string& pane)> pane_exists;
  std::function<bool(const std::string& pane)> pane_locked;
  // An idle agent with no background work, or an agent that exited cleanly.
  std::function<bool(const std::string& pane)> pane_finished;
  // Closes the pane; false when it is not there.
  std::function<bool(const std::string& pane)> close_pane;
  // Closes every finished, unlocked pane but the asking one.
  struct ClosedPanes {
    int64_t panes = 0, tabs = 0, locked = 0;
  };
  std::function<ClosedPanes(const std::string& asking)> close_finished_panes;
  // loop: the text Claude Code gets as context when a session starts in the
  // pane (its briefing); empty for a pane the workspace does not have. Not
  // set: no context handler is installed.
  std::function<std::string(const std::string& pane)> pane_context;
};

// The model as the live workspace offers it today.
Model WorkspaceModel(workspace::Workspace& ws);

struct Options {
  net::IoPool* pool = nullptr;  // required: the I/O threads and timers
  // The instance's worker pool for short blocking jobs; null: the server
  // makes one of its own.
  base::WorkerPool* workers = nullptr;
  workspace::Workspace* workspace = nullptr;  // for the terminal stream and the state
  // The local agent API, on which New installs the close, spawn (with a
  // workspace), usage and context handlers (none: not installed).
  hooks::Server* api = nullptr;
  // The command loop; null: the server makes and owns one. Either way Close
  // closes it (start-up then waits for loop().done()).
  Loop* loop = nullptr;
  Model model{};
  // The program's version as /health reports it.
  std::string version = "dev";
  // The allow list's source; nullopt: the environment's QUILLMOOR_ALLOWED_HOSTS.
  std::optional<std::string> allowed_hosts{};
  base::Clock* clock = nullptr;  // null: the machine's clock
  // Where one-line reports go; empty: standard error.
  std::function<void(std::string_view)> print{};
  // Appends a line to error.log; empty: the state directory's error.log.
  std::function<void(const std::string&)> log_note{};
  // The fixed periods; tests shorten them.
  std::chrono::milliseconds git_every{15'000};
  std::chrono::milliseconds git_first{750};
  std::chrono::milliseconds usage_refresh{5'000};
  std::chrono::milliseconds save_interval{30'000};
  // After a change, the layouts are saved this much later (changes meanwhile
  // ride along), so that a crash loses no change older than about this.
  std::chrono::milliseconds save_after_change{1'000};
  std::chrono::milliseconds link_life{60'000};
  // The release listing and the installer of a chosen version (none: the
  // window hears that this build has neither).
  VersionDeps versions{};
};

// What the windows are shown of self-update: a release staged for the next
// start, and a recall of the running version.
struct UpdateView {
  std::string version, notes, url;
};
struct RecallView {
  std::string version, reason, upgrade;
};

// The close request an agent sends through the local agent API, carried out
// on the command loop (the API has checked the request's token).
base::Result<hooks::CloseResult> HandleClose(Loop& loop, const Model& model,
                                             const hooks::CloseRequest& req);

class Server {
 public:
  // Builds the server: allow list, loopback listener, token, routes, loops.
  // The server is serving when it returns. Errors: the allow list's own,
  // "listen on loopback: %w", "generate token: %w".
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  // Closes.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // PageBaseURL() + "/?t=TOKEN".
  std::string URL() const;
  // "http://127.0.0.1:PORT": the instance API's address.
  std::string BaseURL() const;
  // Where a window opens the page: "http://127.A.B.C:PORT", a loopback
  // address of this instance's own on the same port, so that the token
  // cookie never goes to another server on 127.0.0.1 or localhost (browsers
  // scope cookies by host, not port); BaseURL() when no such address could
  // be had.
  std::string PageBaseURL() const;
  // A new one-time window link: PageBaseURL() + "/?w=" + id.
  std::string WindowURL();
  const std::string& Token() const;
  uint16_t Port() const;
  // "quillmoor_token_" + the port.
  std::string CookieName() const;

  // Control windows connected (local and relay) / on this machine only.
  size_t ClientCount() const;
  size_t LocalClientCount() const;

  // The model changed: a state push within 100 ms / a window's command took
  // effect: within 5 ms. Asks the git loop for a refresh now.
  void Wake();
  void WakeAsked();
  void GitNow();

  // Whether a request may use the authorised routes (the sockets, help and
  // the instance API): relay traffic, or the token in t (constant-time
  // comparison). The page keeps the token in storage of its own origin and
  // puts it on the address of each socket and request it makes.
  bool Authorised(const net::Request& req, const WindowKind& kind) const;
  // Whether a request may load the page or its files: Authorised, or the
  // page cookie, which admits nothing else.
  bool PageAuthorised(const net::Request& req, const WindowKind& kind) const;

  // Handlers for the relay's streams: the same routes, marked as relay
  // traffic, without the host guard. The remote manager serves them.
  net::Handlers RelayHandlers();
  // Serves one connected byte stream (one end of a pair whose other end a
  // transport pumps: a stream of the relay's tunnel) through the same routes,
  // page and sockets as the loopback listener, its windows of the kind that
  // kind_of tells (RelayKindOf for the relay's streams). The stream ends when
  // either side ends it or the server closes. False, with the stream closed,
  // once the server is closing or has no room for another connection.
  bool ServeStream(base::UniqueFd stream, KindOf kind_of, std::string peer);

  // The remote side (the remote manager), set once at start-up; null clears
  // it. Without one the state carries no remote view.
  void SetRemote(std::shared_ptr<remote::Access> access);
  std::shared_ptr<remote::Access> Remote() const;
  // Serves every stream of one tunnel session as a relay connection, until
  // the listener fails (its error) or the server closes (no error). The
  // remote manager's serve function.
  base::Status ServeRemote(remote::Listener& listener);
  // Control windows that came through the relay.
  size_t RemoteClientCount() const;

  // Start-up's operations; each may stay unset, and then nothing happens.
  // Safe to set while the server serves.
  void SetOnQuit(std::function<void()> fn);
  // The helper supervisor and installer (either may be absent: helper apps
  // are then off in this instance); both stay alive until the server goes.
  void SetHelpers(helpers::Supervisor* sup, helpers::Installer* installer);
  std::pair<helpers::Supervisor*, helpers::Installer*> helperSupervisor() const;
  void SetOnRestart(std::function<void()> fn);
  void SetOnDetach(std::function<void()> fn);
  // Called when no window on this machine is connected any more.
  void SetOnLastClientGone(std::function<void()> fn);

  // Posts the reopening of the other projects of the last run to the command
  // loop (waiting while its queue is full), hands a failure to report, then
  // asks for a state push.
  void RestoreOpenProjects(std::function<void(const base::Error&)> report);

  // The workspace accepted a hook event of the pane (on the thread that
  // delivers it): the pane's conversation view moves, and with it the pane's
  // last-reply preview. Waits for the refresh.
  void ConversationHookEvent(const std::string& pane);
  // The workspace closed a pane: its preview goes.
  void PaneClosed(const std::string& pane);

  // The update and recall views of the state (nullopt: none); each change
  // wakes the state push without waiting. Safe from any thread.
  void SetUpdateView(std::optional<UpdateView> v);
  void SetRecallView(std::optional<RecallView> v);
  std::optional<RecallView> Recall() const;

  // Runs OnQuit (on the caller's thread) / OnRestart, else OnQuit.
  void RequestQuit();
  void RequestRestart();
  // The first call marks the server detached and runs OnDetach on a worker.
  void Detach();
  bool Detached() const;

  Loop& loop();
  ControlHub& hub();
  // Artifact viewing consent, where the remote manager sets the verifier and
  // the device keys and the artifacts sockets register themselves.
  std::shared_ptr<ArtifactConsent> Artifacts();
  TermHub* terminals();  // null without a workspace

  // Stops the server: the loops end, links are forgotten, the listener and
  // every connection are closed (1 s), the control connections are waited
  // for (5 s, then reported). Safe to call more than once.
  base::Status Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::server
