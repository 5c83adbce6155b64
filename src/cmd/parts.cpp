#include "cmd/parts.h"

#include <unistd.h>

#include "base/chan.h"
#include "base/errorlog.h"
#include "base/fs.h"
#include "base/pools.h"
#include "base/worker_pool.h"
#include "channel/channel.h"
#include "cmd/failure.h"
#include "cmd/instance.h"
#include "cmd/update_cmd.h"
#include "gitx/workers.h"
#include "helpers/catalog.h"
#include "helpers/installer.h"
#include "helpers/store.h"
#include "helpers/supervisor.h"
#include "hooks/api.h"
#include "keybindings/keybindings.h"
#include "net/http.h"
#include "proctree/process.h"
#include "remote/manager.h"
#include "review/review.h"
#include "selfupdate/stage.h"
#include "server/loop.h"
#include "server/server.h"
#include "server/settings.h"
#include "store/instance.h"
#include "store/store.h"
#include "structured/pane/pane.h"
#include "workspace/workspace.h"

namespace quillmoor::cmd {

namespace {

// The instance as this build makes it.
class RealParts : public InstanceParts {
 public:
  ~RealParts() override {
    watcher_.reset();
    CloseWorkspace();
  }

  bool Has(Optional o) const override {
    return o == Optional::kLayouts || o == Optional::kUpdates || o == Optional::kHelpers ||
           o == Optional::kRemote;
  }

  void SweepUpdateLeftovers(const std::string& program) override {
    selfupdate::Sweep(program);
    (void)selfupdate::EnsureChatTwin(program);
  }

  base::Status NewWorkspace(const std::string& root) override {
    // Every panic a thread's top catches goes to the state directory's log.
    if (auto dir = store::Dir()) base::SetErrorLogPath(base::JoinPath(*dir, "error.log"));
    pool_ = std::make_unique<net::IoPool>(base::pools::kIoThreads);
    workers_ = std::make_unique<base::WorkerPool>(base::pools::kWorkers);
    auto api = hooks::Server::Serve(*pool_, {});
    if (!api) return base::Unexpected(api.error());
    api_ = std::move(*api);
    // The server installs the spawn, close, team and briefing handlers; the
    // panes that start before it get them, not refusals.
    api_->HoldUntilReady();
    workspace::Options o;
    o.root = root;
    o.self = ProgramPath();
    // The command loop exists before the server that serves it, so that the
    // panes started before the server can post their events already.
    loop_ = std::make_unique<server::Loop>();
    o.post = [l = loop_.get()](std::function<void()> fn) { l->Post(std::move(fn)); };
    o.background = [w = workers_.get()](std::function<void()> fn) {
      return w->Submit(std::move(fn), "running a workspace's background job");
    };
    git_lane_ = std::make_shared<base::WorkerPool::Lane>(*workers_, base::pools::kGitWidth,
                                                         base::pools::kWorkers.queue, "git work");
    o.git_workers = [lane = git_lane_](std::function<void()> fn) {
      return lane->Submit(std::move(fn));
    };
    ending_lane_ = std::make_shared<base::WorkerPool::Lane>(
        *workers_, base::pools::kEndingWidth, base::pools::kWorkers.queue, "ending a process tree");
    o.ending = [lane = ending_lane_](std::function<void()> fn) {
      return lane->Submit(std::move(fn));
    };
    o.api = {.base = api_->BaseURL(), .token = api_->Token()};
    o.conversations = workspace::StoredConversations();
    o.reviewer = review::Decide;
    o.mail_reader = review::MailRead;
    auto ws = workspace::Workspace::New(std::move(o));
    if (!ws) return base::Unexpected(ws.error());
    ws_ = std::move(*ws);
    // Refusals that point at an action name it with the keys it has now.
    ws_->SetActionNamer([](std::string_view action) { return keybindings::How(action); });
    ws_->InstallHandlers(*api_);
    // Structured agents run in panes of their own, without a terminal.
    ws_->UseRuntimeFactory(std::string(agent::kRunnerACP),
                           std::make_shared<structured::PaneFactory>());
    return {};
  }

  void UseAgent(const std::string& id) override { ws_->UseAgent(id); }

  bool Restore(base::Error* failure) override {
    return loop_->Ask<bool>([this, failure] { return ws_->Restore(failure); }).value_or(false);
  }

  // The model is changed on the command loop only, from the first tab on.
  bool DefaultAgentStartable() override {
    return loop_->Ask<bool>([this] { return ws_->AgentSpec("").has_value(); }).value_or(false);
  }

  void FirstTab(bool shell) override {
    loop_->AskDone([this, shell] {
      ws_->NewTabWith(shell ? session::KindShell : session::KindAgent, "", "", "", "");
    });
  }

  base::Status NewServer() override {
    server::Options so;
    so.pool = pool_.get();
    so.workers = workers_.get();
    so.workspace = ws_.get();
    so.api = api_.get();
    so.loop = loop_.get();
    so.model = server::WorkspaceModel(*ws_);
    so.version = ReportedVersion();
    so.versions.list = ListVersionsNow;
    so.versions.install = [this](const std::string& version, std::stop_token stop,
                                 std::chrono::steady_clock::time_point deadline) {
      return InstallVersionNow(version, std::move(stop), deadline, ViewsOf(*srv_));
    };
    auto srv = server::Server::New(std::move(so));
    if (!srv) return base::Unexpected(srv.error());
    srv_ = std::move(*srv);
    server::SetOnCheckForUpdates(*srv_,
                                 [s = srv_.get()] { return CheckForUpdatesNow(ViewsOf(*s)); });
    api_->Ready();
    return {};
  }

  void InstallCallbacks() override {
    ws_->SetWake([s = srv_.get()] { s->Wake(); });
    ws_->SetConversationHook(
        [s = srv_.get()](const std::string& pane) { s->ConversationHookEvent(pane); });
    ws_->SetPaneClosedHook([s = srv_.get()](const std::string& pane) { s->PaneClosed(pane); });
  }
  // The helper store under the state directory, swept of what interrupted
  // installs left, the supervisor that runs helpers from it (after ending
  // what an earlier instance left running), and the installer over it, which
  // will not install over a helper the supervisor runs. Without a store the
  // instance runs on without helper apps.
  void StartHelpers() override {
    auto s = helpers::DefaultStore();
    if (!s) {
      Say("helper apps are off: " + s.error().Text());
      return;
    }
    helper_store_ = std::move(*s);
    helpers::Config cfg;
    cfg.Store = helper_store_.get();
    cfg.InstallBusy = [this](std::string_view id) {
      return installer_ != nullptr && installer_->Installing(id);
    };
    cfg.OtherInstance = [] {
      auto inst = store::LoadInstance();
      return inst && inst->has_value() && (*inst)->PID != ::getpid() &&
             store::ProcessAlive((*inst)->PID);
    };
    supervisor_ = std::make_unique<helpers::Supervisor>(std::move(cfg));
    (void)supervisor_->ReapStale();
    for (const helpers::Entry& e : helpers::Catalogue()) {
      helper_store_->SweepStaging(e.ID, std::chrono::system_clock::now());
    }
    installer_ = std::make_unique<helpers::Installer>(helpers::InstallerOptions{
        .store = helper_store_.get(),
        .Busy = [sup = supervisor_.get()](std::string_view id) { return sup->Active(id); }});
    if (srv_) srv_->SetHelpers(supervisor_.get(), installer_.get());
  }
  void ReopenOtherProjects(std::function<void(const base::Error&)> tell) override {
    loop_->Post([this, tell = std::move(tell)] {
      ws_->RestoreSession();
      if (base::Error e = ws_->RestoreErrors(); !e.ok()) tell(e);
      srv_->Wake();
    });
  }
  // The remote manager: the relay's tunnel while remote.json says remote
  // access is on, its streams served as relay windows, each change of its
  // status a state push.
  void StartRemote(std::function<void(const base::Error&)> tell) override {
    server::Server* s = srv_.get();
    remote::Manager::Options mo;
    mo.version = ReportedVersion();
    mo.pool = pool_.get();
    mo.serve = [s](remote::Listener& l) { return s->ServeRemote(l); };
    mo.changed = [s] { s->Wake(); };
    remote_ = std::make_shared<remote::Manager>(std::move(mo));
    srv_->SetRemote(remote_);
    if (auto st = remote_->Reload(); !st && tell) tell(st.error());
  }
  void InstallQuit(std::function<void()> quit, std::function<void()> restart) override {
    srv_->SetOnQuit(std::move(quit));
    srv_->SetOnRestart(std::move(restart));
  }
  std::string BaseURL() override { return srv_->BaseURL(); }
  std::string Token() override { return srv_->Token(); }
  std::function<std::string()> WindowLinks() override {
    return [s = srv_.get()] { return s->WindowURL(); };
  }
  void Detach() override { srv_->Detach(); }
  bool Detached() override { return srv_ && srv_->Detached(); }
  ServingView View() override {
    server::Server* s = srv_.get();
    ServingView v;
    v.url = [s] { return s->URL(); };
    v.window_url = [s] { return s->WindowURL(); };
    v.local_clients = [s] { return static_cast<int>(s->LocalClientCount()); };
    v.detached = [s] { return s->Detached(); };
    v.on_last_client_gone = [s](std::function<void()> fn) {
      s->SetOnLastClientGone(std::move(fn));
    };
    return v;
  }

  std::function<void()> StartChannel(std::chrono::system_clock::time_point started) override {
    auto dir = store::Dir();
    if (!dir) {
      Logf("running without a local channel: " + dir.error().Text());
      return [] {};
    }
    channel::Config cfg;
    cfg.StateDir = *dir;
    cfg.PID = ::getpid();
    cfg.Started = started;
    cfg.Version = ReportedVersion();
    cfg.Window = WindowLinks();
    cfg.Logf = [](const std::string& text) { Logf(text); };
    cfg.OnLost = [](const std::string& text) { Logf(text); };
    cfg.Pool = pool_.get();
    auto ch = channel::Channel::Start(std::move(cfg));
    if (!ch) {
      Logf("running without a local channel: " + ch.error().Text());
      return [] {};
    }
    std::shared_ptr<channel::Channel> c = std::move(*ch);
    return [c] { (void)c->Close(); };
  }

  void StartUpdateWatcher() override {
    if (srv_) watcher_ = std::make_unique<UpdateWatcher>(ViewsOf(*srv_));
  }
  // Helpers are asked to stop first and waited for after the layouts are
  // saved: each gets 10 s between the interrupt and the kill.
  void StopHelpers() override {
    if (!supervisor_) return;
    helpers_stopped_ = std::make_shared<base::Signal>();
    std::thread([sup = supervisor_.get(), done = helpers_stopped_] {
      sup->StopAll(std::chrono::seconds(10));
      done->Fire();
    }).detach();
  }
  void CloseRemote() override {
    if (remote_) remote_->Close();
  }

  bool CloseServer(std::chrono::steady_clock::time_point loop_deadline) override {
    if (!srv_) return loop_ == nullptr || loop_->done().Fired();
    if (!server_closed_) {
      server_closed_ = true;
      if (auto st = srv_->Close(); !st) ShutdownFailed("close the window server", st.error());
    }
    auto left = loop_deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds(0)) srv_->loop().done().WaitFor(left);
    return srv_->loop().done().Fired();
  }

  // The command loop has ended (or was given up on) by now: this thread is
  // the model's only user again.
  base::Status SaveAll() override { return ws_->SaveAll(); }
  store::Session CurrentSession() override { return ws_->Session(); }
  std::vector<std::string> ClosedRoots() override { return ws_->ClosedRoots(); }
  std::string ActiveRoot() override { return ws_ ? ws_->ActiveRoot() : ""; }
  // At most 20 s; a helper still stopping then is ended by the supervisor's
  // own close, which waits for it.
  void WaitHelpers() override {
    if (helpers_stopped_) helpers_stopped_->WaitFor(std::chrono::seconds(20));
  }
  void StopUpdateWatcher() override { watcher_.reset(); }

  // Ends every pane and the local agent API, then lets go of the server
  // (joining its loop) and the I/O threads.
  void CloseWorkspace() override {
    // The loop is the workspace's writer: it has ended before the workspace
    // closes. A closure that never ends holds this until the forced end.
    if (loop_) {
      loop_->Close();
      loop_->Wait();
    }
    if (ws_) ws_->Close();
    // Panes closed earlier may still be ending on the pool; their sessions
    // report to the workspace, so they are over before it goes. Queued jobs
    // are dropped, their sessions ending as they go.
    if (workers_) workers_->Close();
    // Requests still running after the API's second of grace call into the
    // server and the workspace: they end before either goes.
    if (api_) {
      (void)api_->Close();
      api_->Drain();
    }
    if (srv_) {
      CloseServer(std::chrono::steady_clock::now());
      srv_.reset();
    }
    ws_.reset();
    if (loop_) loop_->Close();
    loop_.reset();
    api_.reset();
    if (pool_) pool_->Stop();
  }

  void ApplyStagedUpdate() override { cmd::ApplyStagedUpdate(); }
  // A restart asked from a window: the program again, on the active project
  // and with the flags a restart keeps, in this terminal; this process ends
  // right after.
  base::Status Relaunch(const std::vector<std::string>& rest) override {
    const std::string& self = ProgramPath();
    if (self.empty()) return base::Unexpected(base::Error::New("the program's path is unknown"));
    std::vector<std::string> args = {self};
    args.insert(args.end(), rest.begin(), rest.end());
    auto p = proctree::Spawn(proctree::Command{
        .path = self, .args = args, .stdin_fd = 0, .stdout_fd = 1, .stderr_fd = 2});
    if (!p) return base::Unexpected(p.error());
    return {};
  }

 private:
  // The instance's threads: network I/O and timers, and the one pool for
  // short blocking jobs; their number is fixed here, not by use.
  std::unique_ptr<net::IoPool> pool_;
  std::shared_ptr<remote::Manager> remote_;
  std::unique_ptr<base::WorkerPool> workers_;
  std::shared_ptr<base::WorkerPool::Lane> git_lane_;     // on workers_
  std::shared_ptr<base::WorkerPool::Lane> ending_lane_;  // on workers_
  std::unique_ptr<hooks::Server> api_;
  std::unique_ptr<server::Loop> loop_;
  std::unique_ptr<workspace::Workspace> ws_;
  std::unique_ptr<server::Server> srv_;
  std::unique_ptr<UpdateWatcher> watcher_;
  std::unique_ptr<helpers::Store> helper_store_;
  std::unique_ptr<helpers::Installer> installer_;  // over helper_store_
  // Declared after the store and the installer, so it goes first.
  std::unique_ptr<helpers::Supervisor> supervisor_;
  std::shared_ptr<base::Signal> helpers_stopped_;
  bool server_closed_ = false;
};

}  // namespace

std::unique_ptr<InstanceParts> NewInstanceParts() { return std::make_unique<RealParts>(); }

}  // namespace quillmoor::cmd
