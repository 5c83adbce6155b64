// Internal to the window server's own files (server.cpp, instance_api.cpp):
// the server record behind Server, and the small helpers its handlers share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/worker_pool.h"
#include "net/http.h"
#include "server/artifacts_consent.h"
#include "server/bgviews.h"
#include "server/hostguard.h"
#include "server/linkgone.h"
#include "server/preview.h"
#include "server/routing.h"
#include "server/server.h"
#include "server/push_timing.h"
#include "server/remote_viewers.h"
#include "spend/book.h"

namespace quillmoor::server {

class ConversationHub;
class DeskViews;
class RecordingNotices;

// One answer given by whichever comes first: the work, a time limit, the
// server's close. Later answers are dropped.
class OnceReply {
 public:
  explicit OnceReply(net::Reply reply) : reply_(std::move(reply)) {}
  bool Send(net::Response r);
  void SetTimer(std::unique_ptr<net::PoolTimer> t);
  bool Done() const { return done_.load(); }

 private:
  net::Reply reply_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::unique_ptr<net::PoolTimer> timer_;
};

struct Server::Impl {
  Server* self = nullptr;
  Options opts;
  base::Clock* clock = nullptr;
  std::function<void(std::string_view)> print;
  std::function<void(const std::string&)> log_note;

  HostAllow hosts;
  HostRefusals host_log;
  std::string token;
  // The cookie's value: it admits the page and its files only (what a browser
  // loads before any script runs), never a socket or a command, so that a
  // server of someone else's at another port of the page's address, which
  // the browser sends the cookie to as well, gains nothing by it.
  std::string page_key;
  uint16_t port = 0;
  // Where windows open the page (PageBaseURL): the instance's own loopback
  // address, listened on by page_http, or 127.0.0.1 when none could be had.
  std::string page_host = "127.0.0.1";
  std::unique_ptr<WindowLinks> links;

  std::unique_ptr<Loop> own_loop;
  Loop* loop = nullptr;
  std::unique_ptr<ControlHub> hub;
  // Artifact viewing consent: its commands and the stop route.
  std::shared_ptr<ArtifactConsent> artifacts;
  // Each agent pane's last-reply preview, and the conversation views that
  // feed it (made with the window commands, when there is a workspace).
  std::shared_ptr<PreviewCache> preview = std::make_shared<PreviewCache>();
  std::shared_ptr<ConversationHub> convos;
  // The workspace's recording notices reach the windows through this until
  // Close.
  std::shared_ptr<RecordingNotices> recording_notices;
  std::unique_ptr<TermHub> terms;
  // The agents overview, catalog, Team panel and graph (with a workspace).
  std::shared_ptr<DeskViews> desk;
  // Which API endpoints answered lately, for cross-agent routing of spawns.
  std::unique_ptr<Reachability> reach;
  std::unique_ptr<net::HttpServer> http;
  std::unique_ptr<net::HttpServer> page_http;
  // The options the listeners serve with, and the servers of handed-over
  // streams, one per kind of window, made on first use.
  net::ServerOptions serve_opts;
  std::mutex streams_mu;
  std::map<KindOf, std::unique_ptr<net::StreamServer>> streams;  // under streams_mu
  bool streams_closed = false;                                   // under streams_mu
  // The remote side; read with one load per use.
  std::atomic<std::shared_ptr<remote::Access>> remote{};
  // Relay terminal sockets per pane, and the panes' last use through the relay.
  RemoteTermViewers term_viewers;
  PaneUse pane_use;
  // When paired devices are pushed about waiting agents.
  std::shared_ptr<PushTiming> push;
  // One check of the waiting agents, on the loop: a push due is sent on a
  // task of its own.
  void WatchWaits();
  // Handler work that has to wait (on the command loop, on a pane lookup),
  // so that the I/O threads never do: the instance's worker pool, or one of
  // the server's own when none was given. A full pool's refusal is answered
  // "busy" by the caller.
  std::unique_ptr<base::WorkerPool> own_workers;
  base::WorkerPool* workers = nullptr;

  base::Signal closed;
  // Stopped when the server closes: ends the waits for a user's approval.
  std::stop_source closing;
  std::once_flag close_once;
  base::Status close_result;
  std::jthread closer;  // waits for the control connections after Close

  // The update and recall views, replaced whole; their JSON is what the
  // snapshot carries.
  struct UpdateViews {
    std::optional<UpdateView> update;
    std::optional<RecallView> recall;
    std::string update_json, recall_json;
  };
  std::atomic<std::shared_ptr<const UpdateViews>> update_views{
      std::make_shared<const UpdateViews>()};
  std::mutex update_views_mu;  // serialises the read-modify-write of a change

  std::atomic<bool> detached{false};
  std::mutex quit_mu;
  std::jthread quit_task;  // runs OnQuit after /quit has answered
  std::mutex on_mu;        // guards the start-up operations
  std::function<void()> on_quit, on_restart, on_detach, on_last_client_gone;
  std::function<void()> On(std::function<void()> Impl::*which) {
    std::lock_guard lk(on_mu);
    return this->*which;
  }

  // The periodic ticks (git, usage, saving) on the clock's timer service.
  // A tick only hands its work on (a flag, or a pool job that posts to the
  // loop), so the timer thread, which the whole program shares, never waits
  // for a busy loop.
  using TimerSlot = std::unique_ptr<base::Timer> Impl::*;
  std::mutex tick_mu;
  std::condition_variable tick_cv;
  bool ticks_stopped = false;  // under tick_mu
  // Tick functions past their start check, for StopTicks to wait for (a tick
  // that re-armed has ended its own Timer, so Stop cannot).
  int ticks_running = 0;  // under tick_mu
  std::unique_ptr<base::Timer> git_first_tick, git_tick, usage_tick, save_tick,
      save_soon_tick, push_tick;   // under tick_mu
  bool save_soon_armed = false;  // under tick_mu
  // What the ticks' pool jobs may still touch after Close: whether the
  // server is still there, and whether a git refresh or a save is already on
  // its way to the loop (one waiting covers every later ask).
  struct TickLife {
    std::mutex mu;
    bool alive = true;
    std::atomic<bool> git_queued{false}, save_queued{false}, push_queued{false};
  };
  std::shared_ptr<TickLife> tick_life = std::make_shared<TickLife>();
  // The workspace's background-work end checks (with a workspace).
  std::unique_ptr<BackgroundChecks> bg_checks;
  bool save_fail_shown = false;  // command loop only

  // Routing (server.cpp).
  void Route(net::Request& req, net::Reply reply, const WindowKind& kind);
  void Index(net::Request& req, net::Reply reply, const WindowKind& kind);
  void Asset(net::Request& req, net::Reply reply, const WindowKind& kind);
  std::optional<net::Response> CheckUpgrade(const net::Request& req, const WindowKind& kind,
                                            WindowInfo* info);
  void UpgradeCheck(const net::Request& req, const WindowKind& kind, net::Handlers::Decide decide);
  void UpgradeOpen(std::shared_ptr<net::WebSocket> ws, const net::Request& req,
                   const WindowKind& kind);
  net::Handlers MakeHandlers(KindOf kind_of);
  bool TokenEquals(std::string_view v) const;

  // Helper apps (helper_routes.cpp): set together by SetHelpers.
  mutable std::mutex helper_mu;
  helpers::Supervisor* helper_sup = nullptr;       // under helper_mu
  helpers::Installer* helper_installer = nullptr;  // under helper_mu
  // The helper routes' tasks still running; the server waits for them
  // before it goes.
  std::mutex helper_tasks_mu;
  std::condition_variable helper_tasks_cv;
  int helper_tasks = 0;
  void HelperAction(net::Request& req, net::Reply reply, const WindowKind& kind);
  void WaitHelperTasks();

  // The instance API (instance_api.cpp).
  void Health(net::Request& req, net::Reply reply, const WindowKind& kind);
  void Open(net::Request& req, net::Reply reply, const WindowKind& kind);
  void Window(net::Request& req, net::Reply reply, const WindowKind& kind);
  void Quit(net::Request& req, net::Reply reply, const WindowKind& kind);
  void RemoteReload(net::Request& req, net::Reply reply, const WindowKind& kind);
  // The health record; ready false gives the not-ready form.
  std::string HealthJSON(int projects, bool ready) const;

  // Ticks (server.cpp).
  void StartTicks();
  // Cancels the ticks and waits for a running one; later ones never start.
  void StopTicks();
  base::Clock& TickClock() { return clock != nullptr ? *clock : base::RealClock(); }
  // Under tick_mu: sets *slot to run fn after d (and every d after that with
  // again); answers the timer it replaced, to be ended after tick_mu is let go.
  std::unique_ptr<base::Timer> ArmLocked(TimerSlot slot, std::chrono::milliseconds d, bool again,
                                         std::function<void()> fn);
  void TickDone();
  // Has a pool job post work to the loop unless one with the same flag is
  // still on its way there.
  void PostFromPool(std::atomic<bool> TickLife::*queued, std::function<void()> work);
  void QueueGit();
  void QueueSave();
  // Something changed: the layouts are saved save_after_change later.
  void NoteChange();
  void RefreshGit();
  void SaveLayouts();
  void TellKept();
  // The workspace's window commands (tabs, panes, projects, folders, pane
  // info); installed once the hub exists, taken off before it goes.
  void InstallWindowCommands(workspace::Workspace& ws);
  void UninstallWindowCommands();
  bool commands_installed = false;
  // What the panes' usage reports add up to; read for each pane's view.
  spend::Book spend;
  base::Time Now() const {
    return base::Time::FromSysUTC(clock ? clock->Now() : std::chrono::system_clock::now());
  }

  void Print(std::string_view text) const;

  // The radar support announcer (server.cpp); ends when closing stops.
  void StartRadarAnnouncer();
  std::jthread radar_announcer;  // last: joined before the rest goes
};

// Go-style helpers of the handlers.
bool RequirePost(const net::Request& req, net::Reply& reply);

}  // namespace quillmoor::server
