/*
 * Assembles the HTTP server that shows a workspace in browser windows, keeps it running and takes
 * it down. Server::New builds the parts in dependency order (command loop, worker pool, settings,
 * control hub, window commands, terminal hub, loopback listeners) and links them with closures
 * over the Impl pointer. Periodic work starts on a timer, passes through a pool thread and lands
 * on the command loop, where the workspace is read; git reads and push messages then leave the
 * loop again. A change marks the hub dirty, which leads to a new state snapshot and arms a delayed
 * layout save. Close silences the callbacks before it ends the loop, ticks and listeners, and the
 * destructor waits for whatever still uses the Impl.
 */
#include "server/server.h"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "agent/catalog.h"  // prefs: wake text needs a fresh catalog
#include "base/aligned_timer.h"
#include "base/errorlog.h"
#include "base/json.h"
#include "base/pools.h"
#include "base/random.h"
#include "base/text.h"
#include "gitx/mergetree.h"
#include "gitx/workers.h"
#include "hooks/api.h"
#include "server/agent_requests.h"
#include "server/approval.h"
#include "server/baton.h"
#include "server/versions.h"
#include "server/assets.h"
#include "server/browse.h"
#include "server/control.h"
#include "server/conversation.h"
#include "server/desk.h"
#include "server/device_roles.h"
#include "server/changes.h"
#include "server/ghcli.h"
#include "server/history.h"
#include "server/loop.h"
#include "server/paneinfo.h"
#include "server/structured_feed.h"
#include "server/pictures.h"
#include "server/presence.h"
#include "server/projectlist.h"
#include "server/recording.h"
#include "server/relay_scrub.h"
#include "server/resume_conversation.h"
#include "server/reveal_pane.h"
#include "server/worktrees.h"
#include "server/server_impl.h"
#include "server/settings.h"  // prefs: hello, settings, keys, key bindings
#include "server/snapshot.h"
#include "server/team.h"
#include "server/terminal.h"
#include "remote/manager.h"
#include "remote/webpush/webpush.h"
#include "server/waiting.h"
#include "server/workspace_commands.h"
#include "spend/report_json.h"
#include "store/store.h"
#include "webui/webui.h"
#include "workspace/baton.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

// The remote key of the state: the connection's status, the relay windows
// open, and the last push failure.
static std::string RemoteViewJSON(const remote::Status& s, size_t viewers,
                                  std::string_view push_error) {
  base::Json j = remote::StatusJSON(s);
  j["viewers"] = viewers;
  // The key is left out when there is no failure, so its presence alone tells a window that the
  // last push went wrong.
  if (!push_error.empty()) j["pushError"] = push_error;
  return base::MarshalCompact(j);
}

namespace {

// CookieName appends the port, so two instances reached under one host name keep separate cookies.
constexpr std::string_view kCookiePrefix = "quillmoor_token_";
// How long a hook event waits for the loop to say which conversation its pane
// shows, the first time: the agent waits for the event.
constexpr auto kHookResolveWait = std::chrono::milliseconds(500);

// Lists the pane ids tab by tab, in the order of VisibleTabs. A tab without a tree has no panes
// and is passed over.
std::vector<std::string> PanesOfVisibleTabs(workspace::Workspace& ws) {
  std::vector<std::string> out;
  for (const workspace::Tab* t : ws.VisibleTabs()) {
    if (!t->Tree) continue;
    for (auto& p : t->Tree->Panes()) out.push_back(p);
  }
  return out;
}

}  // namespace

// ---- The model as the workspace offers it ----

Model WorkspaceModel(workspace::Workspace& ws) {
  // Each closure below holds a reference to ws, so the workspace must outlive this model and its
  // copies.
  Model m;
  m.project_count = [&ws] { return static_cast<int>(ws.Projects().size()); };
  m.open_project = [&ws](const std::string& path) { return ws.OpenProject(path); };
  m.save_layouts = [&ws] { return ws.SaveRunning(); };
  // Errors from the restore do not stop it here: they are collected afterwards and returned as one
  // value, which RestoreOpenProjects hands to its report callback.
  m.restore_session = [&ws] {
    ws.RestoreSession();
    return ws.RestoreErrors();
  };
  m.visible_panes = [&ws] { return PanesOfVisibleTabs(ws); };
  m.pane_exists = [&ws](const std::string& pane) { return ws.Pane(pane) != nullptr; };
  m.pane_locked = [&ws](const std::string& pane) { return ws.PaneLocked(pane); };
  // The caller supplies post as the way back to the loop; RefreshGit passes one that calls
  // Loop::Post, because it runs this on a pool thread.
  m.refresh_git = [&ws](std::vector<std::string> panes,
                        std::function<void(std::function<void()>)> post) {
    ws.RefreshGitOf(post, panes);
  };
  // An agent's close request (on the loop, through HandleClose).
  m.pane_finished = [&ws](const std::string& pane) { return ws.PaneFinished(pane); };
  m.close_pane = [&ws](const std::string& pane) { return ws.ClosePaneByID(pane); };
  m.close_finished_panes = [&ws](const std::string& asking) {
    workspace::Workspace::ClosedPanes c = ws.CloseFinishedPanes(asking);
    return Model::ClosedPanes{c.Panes, c.Tabs, c.Locked};
  };
  // The briefing an agent gets at session start (on the loop, through
  // HandleContext).
  m.pane_context = [&ws](const std::string& pane) {
    auto [ctx, found] = ws.ContextOf(pane);
    // An unknown pane gives an empty briefing, not an error.
    return found ? ctx.Render() : std::string();
  };
  return m;
}

// ---- Window commands of the workspace ----

static std::vector<ProjectView> ProjectViews(workspace::Workspace& ws) {
  // Copies the fields into the server's own view type, so the state message is built from values
  // and not from references into the workspace.
  std::vector<ProjectView> out;
  for (const workspace::Project& pr : ws.Projects()) {
    ProjectView v;
    v.root = pr.Root;
    v.name = pr.Name;
    v.active = pr.Active;
    v.tabs = pr.Tabs;
    v.waiting = pr.Waiting;
    v.working = pr.Working;
    v.activity = pr.Activity;
    v.panes = pr.Panes;
    for (const workspace::RepoSummary& r : pr.Members) v.members.push_back({r.Root, r.Name});
    v.archived = pr.Archived;
    out.push_back(std::move(v));
  }
  return out;
}

// Needs hub, loop and preview in place and self set, so New calls it only after the Server object
// and the hub exist. The closures keep references to ws and raw pointers to this, which is why the
// destructor takes the commands out again before the Impl goes.
void Server::Impl::InstallWindowCommands(workspace::Workspace& ws) {
  WorkspaceCommandDeps wd;
  wd.ws = &ws;
  wd.quit = [this] { self->RequestQuit(); };
  wd.restart = [this] { self->RequestRestart(); };
  wd.detach = [this] { self->Detach(); };
  InstallWorkspaceCommands(*hub, std::move(wd));
  InstallPaneCommands(*hub, WorkspacePaneDeps(ws));
  InstallStructuredCommands(*hub, WorkspaceStructuredPane(ws));
  InstallFolderCommands(*hub, {.open_roots = [&ws] { return ws.OpenRoots(); }});
  ProjectListDeps pl;
  pl.open_roots = [&ws] { return ws.OpenRoots(); };
  pl.reload_meta = [&ws] { ws.ReloadProjectMeta(); };
  pl.close_project = [&ws](const std::string& root) { return ws.CloseProject(root); };
  pl.send_recents = [this](ControlClient& w) { SendRecents(*hub, *loop, w); };
  InstallProjectListCommands(*hub, std::move(pl));
  InstallStartAgentCommand(*hub, ws);
  InstallBatonCommands(*hub, ws);
  // False tells the command that the pane does not exist; RevealPane is called only for a pane
  // that was just found.
  InstallRevealPaneCommand(*hub, [&ws](const std::string& id) {
    if (ws.Pane(id) == nullptr) return false;
    ws.RevealPane(id);
    return true;
  });
  InstallResumeConversationCommand(
      *hub,
      [&ws](const std::string& id, const std::string& folder, const std::string& title,
            const std::string& agent, const workspace::KnownBranch& known) {
        return ws.OpenConversationAs(id, folder, title, agent, known);
      },
      [&ws] { return ws.ActiveRoot(); });
  HistoryDeps hd;
  hd.active_root = [&ws] { return ws.ActiveRoot(); };
  hd.open_conversations = [&ws] {
    // A set, so a conversation shown in two panes is reported once. Panes without a conversation
    // give an empty id and are skipped.
    std::set<std::string> ids;
    for (const auto& tab : ws.Tabs()) {
      if (!tab->Tree) continue;
      for (const auto& pane : tab->Tree->Panes()) {
        if (std::string id = ws.ConversationOf(pane); !id.empty()) ids.insert(std::move(id));
      }
    }
    return ids;
  };
  hd.now = [this] { return clock ? clock->Now() : std::chrono::system_clock::now(); };
  InstallHistoryCommands(*hub, std::move(hd));
  ConversationDeps cd;
  // The closures below that ask the loop take its pointer by value, so they do not reach through
  // this.
  Loop* lp = loop;
  // Must run on the loop, since it reads the workspace. It has three outcomes: exists false for an
  // unknown pane, exists true with found false for a pane without an agent, and found true with
  // the agent's spec and conversation id. That id may still be empty.
  auto resolveOnLoop = [&ws](const std::string& pane) {
    ResolvedPane out;
    out.exists = ws.Pane(pane) != nullptr;
    if (auto spec = ws.PaneAgentSpec(pane)) {
      out.spec = *spec;
      out.sessionID = ws.ConversationOf(pane);
      out.found = true;
    }
    return out;
  };
  cd.resolve = [lp, resolveOnLoop](const std::string& pane) {
    auto r = lp->Ask<ResolvedPane>([resolveOnLoop, pane] { return resolveOnLoop(pane); });
    // When the loop gives no answer, the caller gets a default ResolvedPane, whereas resolve_now
    // below passes the missing answer on to its caller.
    return r ? *r : ResolvedPane{};
  };
  // The same question with a bounded wait, so a busy loop holds up a hook event for at most
  // kHookResolveWait.
  cd.resolve_now = [lp, resolveOnLoop](const std::string& pane) {
    return lp->AskFor<ResolvedPane>([resolveOnLoop, pane] { return resolveOnLoop(pane); },
                                    kHookResolveWait);
  };
  cd.conversation_of = [&ws](const std::string& pane) { return ws.ConversationOf(pane); };
  // Asks about the whole list in one trip to the loop, so the statuses belong to one moment and a
  // long list costs one wait. No answer counts as no pane working.
  cd.working = [lp, &ws](const std::vector<std::string>& panes) {
    auto r = lp->Ask<std::set<std::string>>([&ws, panes] {
      std::set<std::string> out;
      for (const auto& id : panes) {
        auto p = ws.Pane(id);
        if (p && ws.PaneStatus(p).first == session::Status::kWorking) out.insert(id);
      }
      return out;
    });
    return r ? *r : std::set<std::string>{};
  };
  // Shared, because the conversation commands installed next keep it as well. It stays null in a
  // server without a workspace, hence the null checks in PaneClosed, ConversationHookEvent and
  // Close.
  convos = std::make_shared<ConversationHub>(*hub, *preview, std::move(cd), clock);
  InstallConversationCommands(*hub, convos);
  ws.SetReplyLookup([pv = preview](const std::string& pane) { return pv->Get(pane); });
  {
    std::shared_ptr<DeskPresence> desk_use = InstallPresenceCommand(*hub);
    // The desktop's own idle time is not read here: where it is not known,
    // the desk windows' reports of use say whether somebody is at the desk.
    push = std::make_shared<PushTiming>(nullptr, [desk_use] { return desk_use->WindowUsed(); });
  }
  GitHubDeps gh;
  // Follows the focused pane's folder, and falls back to the active project when no pane has the
  // focus or its folder is not known.
  gh.default_dir = [&ws] {
    auto p = ws.FocusedPane();
    if (p && !p->Cwd.empty()) return p->Cwd;
    return ws.ActiveRoot();
  };
  InstallGitHubCommands(*hub, std::move(gh));
  GitPanelDeps gp;
  gp.default_dir = [&ws] {
    auto p = ws.FocusedPane();
    if (p && !p->Cwd.empty()) return p->Cwd;
    return ws.ActiveRoot();
  };
  gp.active_root = [&ws] { return ws.ActiveRoot(); };
  gp.project_repos = [&ws](const std::string& folder) {
    std::vector<PanelRepo> out;
    for (const workspace::RepoSummary& r : ws.ProjectRepos(folder)) out.push_back({r.Root, r.Name});
    return out;
  };
  gp.pane_folders = [&ws] {
    // A folder appears once for each pane in it: two panes in one repository give two equal
    // entries.
    std::vector<std::string> out;
    for (const auto& tab : ws.Tabs()) {
      if (!tab->Tree) continue;
      for (const auto& id : tab->Tree->Panes()) {
        if (auto p = ws.Pane(id)) out.push_back(p->Cwd);
      }
    }
    return out;
  };
  gp.git_now = [this] { self->GitNow(); };
  InstallGitPanelCommands(*hub, std::move(gp));
  InstallRecordingCommands(*hub, WorkspaceRecordingDeps(ws));
  // The two workspace hooks below hold their own share, so the object outlives the Impl if a hook
  // does. Close calls Stop on it first.
  recording_notices = std::make_shared<RecordingNotices>(*hub);
  ws.SetRecordingNoticeHook([n = recording_notices](const std::string&, const std::string& text) {
    n->Notice(text);
  });
  ws.SetRecordingEndedHook([n = recording_notices](const std::string&, const std::string& reason) {
    n->Ended(reason);
  });
  // Tells UninstallWindowCommands that there is something to remove; a server without a workspace
  // never gets here.
  commands_installed = true;
  // Pictures attached long ago are removed once, off the start-up path.
  if (auto dir = store::Dir()) {
    (void)workers->Submit(
        [uploads = *dir + "/uploads"] { cleanupAttachedImages(uploads, kPictureAge); });
  }
}

void Server::Impl::UninstallWindowCommands() {
  // Does nothing for a server that never installed the commands, and nothing on a second call,
  // since the flag is cleared at the end.
  if (!commands_installed || !hub) return;
  UninstallStartAgentCommand(*hub);
  UninstallBatonCommands(*hub);
  UninstallRevealPaneCommand(*hub);
  UninstallResumeConversationCommand(*hub);
  UninstallHistoryCommands(*hub);
  UninstallConversationCommands(*hub);
  UninstallPresenceCommand(*hub);
  UninstallGitHubCommands(*hub);
  UninstallGitPanelCommands(*hub);
  UninstallRecordingCommands(*hub);
  UninstallProjectListCommands(*hub);
  UninstallFolderCommands(*hub);
  UninstallPaneCommands(*hub);
  UninstallWorkspaceCommands(*hub);
  commands_installed = false;
}

// ---- Ticks ----

std::unique_ptr<base::Timer> Server::Impl::ArmLocked(TimerSlot slot, std::chrono::milliseconds d,
                                                     bool again, std::function<void()> fn) {
  // The caller must hold tick_mu. Once StopTicks has set the flag nothing new is armed, so a
  // repeating tick cannot bring itself back.
  if (ticks_stopped) return nullptr;
  // The previous timer is returned rather than destroyed here, so that the caller can let it end
  // after releasing tick_mu, which the timer's own callback takes.
  std::unique_ptr<base::Timer> replaced = std::move(this->*slot);
  // The loops' ticks come due together (AfterFuncAligned); a single one
  // keeps its exact time.
  auto arm = again ? &base::AfterFuncAligned : &base::AfterFunc;
  // Arms and stores the timer while tick_mu is held. A callback that comes due at once therefore
  // waits at its lock until the slot is filled.
  this->*slot = arm(TickClock(), d, [this, slot, d, again, fn] {
    // Re-arming moves the running timer out of its slot. Holding it here keeps it until fn has
    // returned and the lock is free.
    std::unique_ptr<base::Timer> spent;  // this very timer, when re-armed
    {
      std::lock_guard lk(tick_mu);
      if (ticks_stopped) return;
      // Counted under the same lock as the check above: StopTicks either sets the flag first, and
      // this tick returns, or finds the tick counted and waits for it.
      ++ticks_running;
      // The next tick is set before this one's work, so that whoever saw
      // the work done may move a fake clock on at once.
      if (again) spent = ArmLocked(slot, d, again, fn);
    }
    // Runs without tick_mu, because the work armed by NoteChange locks it again.
    fn();
    spent.reset();
    TickDone();
  });
  return replaced;
}

// Notifies with tick_mu still held, so the waiter in StopTicks cannot go on, and the Impl cannot
// be destroyed, while the condition variable is in use here.
void Server::Impl::TickDone() {
  std::lock_guard lk(tick_mu);
  if (--ticks_running == 0) tick_cv.notify_all();
}

void Server::Impl::StartTicks() {
  // Declared before the lock and so destroyed after it: timers handed back by ArmLocked end with
  // tick_mu released.
  std::vector<std::unique_ptr<base::Timer>> none;
  std::lock_guard lk(tick_mu);
  // The first refresh comes soon after start; later ones only while a window
  // is open to show them.
  none.push_back(ArmLocked(&Impl::git_first_tick, opts.git_first, false, [this] { QueueGit(); }));
  // With no window open the tick still re-arms itself but does no git work; GitNow asks for a
  // refresh regardless of windows.
  none.push_back(ArmLocked(&Impl::git_tick, opts.git_every, true, [this] {
    if (self->ClientCount() > 0) QueueGit();
  }));
  none.push_back(ArmLocked(&Impl::usage_tick, opts.usage_refresh, true, [this] {
    // Fresh figures are no change to the layout: they arm no save.
    if (self->ClientCount() > 0) hub->MarkStale();
  }));
  none.push_back(ArmLocked(&Impl::save_tick, opts.save_interval, true, [this] { QueueSave(); }));
  // Once a second, while there is a remote side: a tick that finds the last
  // one still waiting for the loop is dropped.
  none.push_back(ArmLocked(&Impl::push_tick, std::chrono::milliseconds(1000), true, [this] {
    // Without remote access this costs one atomic load a second and never touches the pool or the
    // loop.
    if (remote.load()) PostFromPool(&TickLife::push_queued, [this] { WatchWaits(); });
  }));
}

// Runs on the loop, where it collects the agents that wait for their user. PushTiming then decides
// whether a message is due, and the sending itself, which may take up to 30 seconds, moves to a
// task of its own so the loop stays free.
void Server::Impl::WatchWaits() {
  auto access = remote.load();
  workspace::Workspace* ws = opts.workspace;
  auto settings = hub ? SettingsOf(*hub) : nullptr;
  if (!access || !ws || !push || !settings) return;
  // A copy, so one set of preferences serves the whole pass.
  const store::PushPrefs prefs = settings->prefs().push;
  if (prefs.off) return;
  auto [st, enrolled] = access->Status();
  if (!enrolled || st.State == "disabled") return;
  std::map<std::string, std::string> names;
  for (const workspace::Project& pr : ws->Projects()) names[pr.Root] = pr.Name;
  std::vector<WaitingAgent> waiting;
  for (const auto& tab : ws->Tabs()) {
    if (!tab || !tab->Tree) continue;
    for (const layout::Node* leaf : std::as_const(*tab->Tree).Leaves()) {
      auto p = ws->Pane(leaf->Pane);
      if (!p) continue;
      auto rt = ws->Runtime(p);
      // Left out are panes without a terminal runtime, agents that need no attention, and panes
      // the user has muted.
      if (!rt || !rt->Terminal() || !workspace::NeedsAttention(rt->Activity()) || p->Muted) continue;
      // Used from a device in the last two minutes: its user is on it there.
      if (pane_use.Since(p->ID, TickClock().Now() - PushTiming::kDeskRecent)) continue;
      // A pane whose root is not among the listed projects is named after its folder: a root
      // ending in /app gives "app".
      auto n = names.find(p->Root);
      waiting.push_back({.id = p->ID,
                         .name = p->Name,
                         .project = n != names.end() ? n->second : base::BaseName(p->Root),
                         .since = rt->StatusSince()});
    }
  }
  // Gets both the wall clock and the monotonic clock. Called even when the list is empty; no
  // result means there is nothing to send on this tick.
  auto note = push->Due(TickClock().Now(), TickClock().Mono(), waiting, prefs, st.HostID, st.Name);
  if (!note) return;
  // The task takes shares of timing, access and settings, a copy of the note and the plain hub
  // pointer, but not this, so it does not read the Impl from its own thread.
  std::shared_ptr<PushTiming> timing = push;
  ControlHub* h = hub.get();
  (void)h->Spawn([h, timing, access, settings, n = *note](std::stop_token stop) {
    h->GuardFor(nullptr, "sending a push notification", [&] {
      // Stays empty on success. Outcome below is told in both cases, so a success can clear an
      // earlier failure.
      std::string err;
      auto client = access->Client();
      if (!client) {
        err = client.error().Text();
      } else {
        remote::Context ctx{.stop = stop,
                            .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)};
        // Full devices, and viewers that watch panes.
        auto may = [settings](std::string_view device) {
          DeviceAccess a = settings->AccessOf(std::string(device));
          return a.role == "full" || a.watch;
        };
        remote::webpush::Sent sent =
            remote::webpush::PushTo(ctx, *client, may, n.title, n.body, n.url, n.tag);
        if (sent.err) err = sent.err.Text();
      }
      // True asks for a new state push, because the snapshot carries this text to the windows as
      // pushError.
      if (timing->Outcome(err)) h->MarkDirty();
    });
  });
}

// Ends the periodic work in stages: forbid new timers, stop the armed ones, wait for callbacks
// already running, then bar pool jobs from posting. It must not be called from within a tick,
// which would wait for itself to finish.
void Server::Impl::StopTicks() {
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    std::lock_guard lk(tick_mu);
    ticks_stopped = true;
    for (TimerSlot slot : {&Impl::git_first_tick, &Impl::git_tick, &Impl::usage_tick,
                           &Impl::save_tick, &Impl::save_soon_tick, &Impl::push_tick}) {
      // Only moved out under the lock. Stopping happens after it is released, so a callback
      // waiting for tick_mu can get in, see the flag and return.
      timers.push_back(std::move(this->*slot));
    }
  }
  for (auto& t : timers) {
    if (t) t->Stop();
  }
  {
    std::unique_lock lk(tick_mu);
    // Covers callbacks that passed the ticks_stopped check before it was set; they still use the
    // Impl.
    tick_cv.wait(lk, [&] { return ticks_running == 0; });
  }
  // A pool job still on its way posts nothing once this returns.
  std::lock_guard lk(tick_life->mu);
  // The pool job holds this mutex throughout its Post, so taking it here waits for a post under
  // way, and a later job finds alive false.
  tick_life->alive = false;
}

namespace {

// A tick's pool job: however it ends (posted, refused by a closed loop, or
// dropped unrun by the pool) the flag that kept further ticks from queueing
// another falls unless the work reached the loop, where it falls when run.
struct TickPost {
  // Shared with the Impl, so the flag still exists if the pool drops the job after the Impl has
  // gone.
  std::shared_ptr<Server::Impl::TickLife> life;
  // Says which of the flags this job holds up: git_queued, save_queued or push_queued.
  std::atomic<bool> Server::Impl::TickLife::*queued;
  // Stays false until the loop has accepted the work; from then on the posted closure is the one
  // that lowers the flag.
  bool posted = false;
  ~TickPost() {
    if (!posted) (life.get()->*queued).store(false);
  }
};

}  // namespace

// Brings work from a timer thread, or from a caller of GitNow, to the loop by way of the pool,
// with at most one job waiting for each flag.
void Server::Impl::PostFromPool(std::atomic<bool> TickLife::*queued, std::function<void()> work) {
  std::shared_ptr<TickLife> life = tick_life;
  // The exchange returns the old value: the first caller reads false and goes on, while later ones
  // read true and drop their request. If the loop is busy for three seconds, the push ticks of
  // that time leave one queued job, not three.
  if ((life.get()->*queued).exchange(true)) return;
  // Held through a shared pointer so that a copyable task can carry it, and so that its destructor
  // runs once, when the last copy of the task is gone.
  auto hold = std::make_shared<TickPost>();
  hold->life = life;
  hold->queued = queued;
  // The post may wait while the loop is full: a pool thread waits, not the
  // timer thread.
  (void)workers->Submit(
      [this, hold, work = std::move(work)] {
        // Held across the Post below, which is what lets StopTicks wait for it. The alive check
        // comes before any use of this, since the Impl may be gone once alive is false.
        std::lock_guard lk(hold->life->mu);
        if (!hold->life->alive) return;
        // The flag falls before the work starts, so a request that arrives while it runs queues
        // another run instead of being lost.
        hold->posted = loop->Post([life = hold->life, queued = hold->queued, work] {
          (life.get()->*queued).store(false);
          work();
        });
      },
      "handing a periodic task to the command loop");
}

void Server::Impl::QueueGit() {
  // A model without a workspace may lack either function; checking both here lets RefreshGit call
  // them unchecked.
  if (!opts.model.visible_panes || !opts.model.refresh_git) return;
  PostFromPool(&TickLife::git_queued, [this] { RefreshGit(); });
}

// Used by the regular tick and by the one NoteChange arms. They share one flag, so both coming due
// together cause one save.
void Server::Impl::QueueSave() { PostFromPool(&TickLife::save_queued, [this] { SaveLayouts(); }); }

// On the loop: the refresh itself reads git outside the loop and posts its
// results.
void Server::Impl::RefreshGit() {
  // The pane list is read here, on the loop, before the pool thread takes over.
  std::vector<std::string> panes = opts.model.visible_panes();
  (void)workers->Submit([this, panes = std::move(panes)]() mutable {
    // Each result is posted back, so changes to the workspace are made on the loop again.
    opts.model.refresh_git(std::move(panes),
                           [this](std::function<void()> fn) { loop->Post(std::move(fn)); });
  });
}

// Saves every save_interval (StartTicks), and save_after_change after the
// first change since the last such save; the changes made until then are
// saved with it. An unchanged layout costs no write (the store compares the
// bytes).
void Server::Impl::NoteChange() {
  std::unique_ptr<base::Timer> replaced;  // ended once tick_mu is let go
  std::lock_guard lk(tick_mu);
  // Only the first change arms the timer. With a delay of 5 s, changes at 0 s, 2 s and 4 s lead to
  // one save at 5 s, and steady changes cannot keep pushing the save back.
  if (save_soon_armed || ticks_stopped) return;
  save_soon_armed = true;
  replaced = ArmLocked(&Impl::save_soon_tick, opts.save_after_change, false, [this] {
    {
      std::lock_guard lk(tick_mu);
      // Cleared before the save is queued, so a change made while that save is on its way arms a
      // fresh timer.
      save_soon_armed = false;
    }
    QueueSave();
  });
}

// Runs on the loop. It also drops the spend figures of panes that no longer exist, which happens
// even when there is nothing to save with.
void Server::Impl::SaveLayouts() {
  if (opts.model.pane_exists) {
    spend.Retain([this](const std::string& pane) { return opts.model.pane_exists(pane); });
  }
  // Once Close has begun, a run still queued on the loop must not write the layout any more.
  if (closed.Fired() || !opts.model.save_layouts) return;
  base::Status saved = opts.model.save_layouts();
  // Asked after each attempt, whether or not the save went through.
  TellKept();
  if (saved) {
    // A success re-arms the notice, so the next run of failures is reported once more.
    save_fail_shown = false;
    return;
  }
  // One notice for each run of failures. With no window open the flag stays down, so the first
  // failed save after a window opens is still reported.
  if (save_fail_shown || self->ClientCount() == 0) return;
  hub->NotifyAll(
      "The layout could not be saved, and it is tried again every half minute; if this goes on, "
      "check that the disk has room and that Quillmoor's state folder can be written to: " +
          saved.error().Text(),
      true);
  save_fail_shown = true;
}

void Server::Impl::TellKept() {
  // Leaves before TakeKept is called, so no entry is taken while there is nobody to show it to.
  if (self->ClientCount() == 0) return;
  for (const store::Kept& k : store::TakeKept()) hub->NotifyAll(k.Sentence(), true);
}

// ---- Server ----

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

// Close comes first, so nothing new starts; after it come the waits for work that still reads the
// Impl, and only then do the members go. The wait for the server's own loop is skipped when this
// runs on that loop, because it would wait for itself.
Server::~Server() {
  (void)Close();
  impl_->WaitHelperTasks();
  // A closure the server's own loop had begun (a save, say) still reads the
  // server: let it end before the server goes.
  if (impl_->own_loop && !impl_->own_loop->OnLoop()) impl_->own_loop->Wait();
  // The hub must still exist here, since the commands are taken out of it; New therefore never
  // gives up between making the Server and making the hub.
  UninstallSettings(*impl_->hub);  // prefs
  impl_->UninstallWindowCommands();
  // Close waits for this thread at most 5 seconds. Here the wait has no limit, because the thread
  // uses the hub and the terminals of this Impl.
  if (impl_->closer.joinable()) impl_->closer.join();
  std::lock_guard lk(impl_->quit_mu);
  // The quit task may itself be the thread that destroys the server, and a thread cannot join
  // itself.
  if (impl_->quit_task.joinable() && impl_->quit_task.get_id() != std::this_thread::get_id()) {
    impl_->quit_task.join();
  }
}

namespace {

// 127.A.B.C with A in 1..254 and C in 1..254: clear of 127.0.x.x, where the
// system's own names (127.0.0.1, 127.0.1.1, a local resolver's 127.0.0.53)
// live, and of the .0 and .255 ends.
std::string RandomLoopbackHost() {
  const std::string b = base::RandomBytes(3);
  // Goes through unsigned char because plain char may be signed: the byte 0xFF would otherwise
  // become -1 and then a huge unsigned number.
  auto at = [&b](int i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  return fmt::format("127.{}.{}.{}", 1 + at(0) % 254, at(1), 1 + at(2) % 254);
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  if (!opts.pool) return base::Unexpected(base::Error::New("window server: no I/O pool"));
  auto impl = std::make_unique<Impl>();
  Impl& in = *impl;
  std::string allowed = opts.allowed_hosts.value_or("");
  // The environment is read only when the option is absent. An option set to an empty string
  // counts as given and keeps the variable out.
  if (!opts.allowed_hosts) {
    if (const char* v = std::getenv(std::string(kAllowedHostsVar).c_str())) allowed = v;
  }
  // A list that cannot be read fails the whole start instead of being ignored.
  auto hosts = NewHostAllow(allowed);
  if (!hosts) return base::Unexpected(hosts.error());
  in.hosts = std::move(*hosts);
  // The argument is moved from here on; everything below reads in.opts or p->opts.
  in.opts = std::move(opts);
  in.clock = in.opts.clock;
  in.print = in.opts.print;
  in.log_note = in.opts.log_note ? in.opts.log_note : [](const std::string& t) { LogNote(t); };
  // 24 bytes from the secure random source (OpenSSL's, which aborts rather
  // than hand out weak bytes).
  in.token = base::RandomHex(24);
  base::RegisterLogSecret(in.token);
  in.page_key = base::RandomHex(24);
  base::RegisterLogSecret(in.page_key);

  // The constructor sets the back pointer self that many closures below use. From here until the
  // hub is made there must be no early return: it would destroy srv, and the destructor
  // dereferences the hub.
  std::unique_ptr<Server> srv(new Server(std::move(impl)));
  // The Impl stays at one address when srv is returned, so the closures may keep this plain
  // pointer.
  Impl* p = srv->impl_.get();
  p->links = std::make_unique<WindowLinks>(p->opts.pool, p->clock, p->opts.link_life);
  if (p->opts.loop) {
    p->loop = p->opts.loop;
  } else {
    p->own_loop = std::make_unique<Loop>([p](std::string_view label, std::string_view what) {
      // The loop is made before the hub, so a failure this early has nowhere to be reported.
      if (p->hub) p->hub->ReportPanic(nullptr, label, what);
    });
    p->loop = p->own_loop.get();
  }
  if (p->opts.workers != nullptr) {
    p->workers = p->opts.workers;
  } else {
    // The instance's worker pool, made here when the instance gives none.
    p->own_workers = std::make_unique<base::WorkerPool>(base::pools::kWorkers);
    p->workers = p->own_workers.get();
  }

  // The first ask of the git version starts its probe in the background; the
  // conflict radar and the hello read the answer later.
  (void)gitx::MergeTreeSupport(gitx::OnPool(p->workers));

  // prefs: the preferences, the hello and the settings commands.
  SettingsOptions so_prefs;
  // Has three answers: not probed yet sets checking, probed and unusable gives the reason, and a
  // usable git leaves both at their defaults.
  so_prefs.radar = [] {
    gitx::VersionView v = gitx::MergeTreeSupport();
    RadarSupport r;
    r.checking = !v.probed;
    if (v.probed && !v.usable) r.unavailable = v.reason;
    return r;
  };
  so_prefs.git_now = [p] { p->self->GitNow(); };
  // Loads the catalog anew on each call and returns a copy, since Find points into a catalog that
  // ends with this function.
  so_prefs.fresh_agent = [](const std::string& id) -> std::optional<agent::Spec> {
    agent::Catalog cat = agent::Load();
    const agent::Spec* spec = cat.Find(id);
    return spec ? std::optional<agent::Spec>(*spec) : std::nullopt;
  };
  if (workspace::Workspace* ws = p->opts.workspace) {
    so_prefs.agents = [ws] { return ws->Agents().first; };
    // Looks in the workspace's catalog instead of a freshly loaded one, again returning a copy
    // because the catalog is a local value.
    so_prefs.workspace_agent = [ws](const std::string& id) -> std::optional<agent::Spec> {
      agent::Catalog cat = ws->Catalog();
      const agent::Spec* spec = cat.Find(id);
      return spec ? std::optional<agent::Spec>(*spec) : std::nullopt;
    };
    so_prefs.agents_changed = [ws, p] {
      (void)ws->ReloadAgents();
      // The desk is made further down, and only with a workspace, so it may still be null.
      if (p->desk) p->desk->RefreshAgents();
    };
    so_prefs.reload_wake = [ws] { ws->WakeSettingsChanged(); };
  }
  so_prefs.artifacts_offered = [](const store::Prefs& prefs, const std::string& device) {
    return ArtifactsOffered(prefs.remoteArtifacts, device);
  };
  so_prefs.after_broadcast = [p] {
    // Artifacts is made after the hub, which in turn needs these settings, so the pointer is
    // looked up at the time of the call.
    if (p->artifacts) p->artifacts->Announce();
  };
  auto settings = std::make_shared<Settings>(*p->loop, std::move(so_prefs));
  // prefs: end.

  ControlHooks hooks;
  hooks.server = srv.get();
  hooks.hello = [settings](ControlClient& c) { return settings->Hello(c); };             // prefs
  hooks.access_of = [settings](const std::string& d) { return settings->AccessOf(d); };  // prefs
  hooks.scrub = [](const ControlClient&, std::string_view type, std::string frame) {
    return ScrubForRemote(type, std::move(frame));
  };
  hooks.git_now = [p] { p->self->GitNow(); };
  hooks.on_window_gone = [p](ControlClient& c) {
    if (p->convos) p->convos->DropClient(c);
  };
  // Ties the hub's marks to the delayed save, so code that marks a change need not ask for the
  // save itself.
  hooks.on_marked = [p] { p->NoteChange(); };
  // Runs before each state push, so the desk views and the structured panes are brought up to date
  // first.
  hooks.before_push = [p] {
    if (p->desk) p->desk->BeforePush();
    if (p->hub) PushStructured(*p->hub);
  };
  hooks.on_last_client_gone = [p] {
    // The handler is looked up when the event comes, so one set after New has returned is still
    // used.
    if (auto fn = p->On(&Impl::on_last_client_gone)) fn();
  };
  hooks.print = p->print;
  hooks.clock = p->clock;
  hooks.pool = p->workers;
  if (workspace::Workspace* ws = p->opts.workspace) {
    // Builds the whole state message afresh on each call. The many small closures let BuildState
    // ask for each pane only what it needs.
    hooks.snapshot = [p, ws] {
      StateInputs in;
      in.visible_tabs = [ws] { return ws->VisibleTabs(); };
      in.projects = [ws] { return ProjectViews(*ws); };
      in.attention = [ws] {
        workspace::Tally t = ws->AttentionCount();
        return std::pair<int, int>(t.Waiting, t.Working);
      };
      in.broadcast = [ws] { return ws->BroadcastOn(); };
      in.unread = [ws](const std::string& pane) { return ws->Unread(pane); };
      in.differ = &ConversationDiffer();
      in.in_broadcast = [ws](const std::string& pane) { return ws->InBroadcast(pane); };
      // The book forgets the panes that are gone before their figures are read.
      p->spend.Retain([ws](const std::string& pane) { return ws->Pane(pane) != nullptr; });
      in.spend_json = [p](const std::string& pane) {
        // A pane without spend figures gives an empty string.
        auto v = p->spend.Pane(pane, p->Now());
        return v ? base::MarshalCompact(spend::PaneViewJSON(*v)) : std::string();
      };
      if (p->desk) in.agents_json = p->desk->CatalogJSON();
      {
        // One load gives both texts from the same version, even if another thread stores a new one
        // meanwhile.
        auto views = p->update_views.load();
        in.update_json = views->update_json;
        in.recall_json = views->recall_json;
      }
      in.windows = p->self->ClientCount();
      in.remote_viewers = [p](const std::string& pane) {
        std::vector<std::string> out;
        for (std::string& d : p->term_viewers.Devices(pane)) {
          // A device with two sockets on one pane is listed once: phone, phone, tablet becomes
          // phone, tablet, in the order first seen.
          if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
        }
        return out;
      };
      in.remote_insecure = [p](const std::string& pane) { return p->term_viewers.Insecure(pane); };
      if (auto access = p->remote.load()) {
        auto [st, enrolled] = access->Status();
        // Without enrolment the remote part stays unset, so the windows get no remote status at
        // all.
        if (enrolled) {
          in.remote_json = RemoteViewJSON(st, p->self->RemoteClientCount(),
                                          p->push ? p->push->LastError() : std::string());
        }
      }
      in.git_now = [p] { p->self->GitNow(); };
      in.git = [ws](const std::string& pane) -> std::optional<GitFacts> {
        auto g = ws->GitOf(pane);
        // Nothing known about the pane's repository is kept apart from a repository with zero
        // changes.
        if (!g) return std::nullopt;
        return GitFacts{.branch = g->Branch,
                        .dirty = static_cast<int>(g->Git.Dirty),
                        .untracked = static_cast<int>(g->Git.Untracked),
                        .ahead = static_cast<int>(g->Git.Ahead),
                        .behind = static_cast<int>(g->Git.Behind),
                        .timed_out = g->TimedOut};
      };
      in.conflicts = [ws](const std::string& pane) {
        std::vector<ConflictFacts> out;
        for (const workspace::PaneConflict& c : ws->ConflictsOf(pane)) {
          out.push_back({c.With, c.Paths});
        }
        return out;
      };
      return std::shared_ptr<const StateMsg>(BuildState(*ws, in));
    };
  }
  // Takes the hooks with it; from here on p->hub is valid and commands can be installed.
  p->hub = std::make_unique<ControlHub>(*p->loop, std::move(hooks));
  InstallApprovalCommand(*p->hub);
  InstallVersionCommands(*p->hub, p->opts.versions);
  settings->Attach(*p->hub);                      // prefs
  // Takes a share of the settings, so it must come before InstallSettings, which is given the last
  // local share by move.
  p->artifacts = std::make_shared<ArtifactConsent>(*p->hub, settings, nullptr);
  p->hub->AddCommands(ArtifactConsentCommands(p->artifacts));
  InstallSettings(*p->hub, std::move(settings));  // prefs
  InstallDeviceRoleCommands(*p->hub);
  if (workspace::Workspace* ws = p->opts.workspace) p->InstallWindowCommands(*ws);
  if (workspace::Workspace* ws = p->opts.workspace) {
    // The desk is made after the window commands, so callbacks set up earlier test p->desk before
    // using it.
    DeskOptions dopts;
    dopts.pool = p->opts.pool;
    dopts.clock = p->clock;
    dopts.git_every = p->opts.git_every;
    dopts.spend = [p](const std::string& pane) -> std::optional<SpendFacts> {
      auto v = p->spend.Pane(pane, p->Now());
      if (!v) return std::nullopt;
      return SpendFacts{.usd = v->USD, .unpriced = v->Unpriced, .partial = v->Partial};
    };
    p->desk = std::make_shared<DeskViews>(*p->hub, *p->loop, *ws, std::move(dopts));
    p->desk->Install();
  }
  if (workspace::Workspace* ws = p->opts.workspace) {
    TermOptions to;
    to.loop = p->loop;
    to.pool = p->opts.pool;
    to.workers = p->workers;
    to.panes = WorkspaceTermPanes(*ws);
    to.wake = [p] { p->self->Wake(); };
    to.device_access = [p](const std::string& device) -> std::optional<DeviceAccess> {
      // Looks the settings up again for each question, so a role changed while a terminal is
      // connected is seen at the next one. Without settings the answer is nothing, not a default
      // role.
      auto settings = SettingsOf(*p->hub);
      if (!settings) return std::nullopt;
      return settings->AccessOf(device);
    };
    // Relay sockets run without end-to-end sealing here.
    to.relay_socket = [p](const std::string& pane, uint64_t serial, const std::string& device,
                          bool open) {
      if (open) {
        // The serial tells sockets apart, so when one of two sockets on the same pane closes, only
        // that one is removed.
        p->term_viewers.Add(pane, serial, device, false);
      } else {
        p->term_viewers.Remove(pane, serial);
      }
    };
    to.relay_use = [p](const std::string& pane) {
      // WatchWaits reads this mark and sends no push for a pane that was used from a device
      // shortly before.
      p->pane_use.Mark(pane, p->TickClock().Now());
    };
    to.log_line = p->log_note;
    to.clock = p->clock;
    p->terms = std::make_unique<TermHub>(std::move(to));
    // The workspace's own typing queues behind the windows' typing.
    ws->SetTypingRoute(p->terms->TypeInto());
  }

  net::ServerOptions so;
  so.header_timeout = std::chrono::seconds(10);
  // Room for the largest picture a window may attach; the terminal stream and
  // the control socket check their own smaller limits on every other message.
  so.ws_max_message = std::max(TermHub::kMaxMessage, ControlHub::kMaxPictureMessage);
  p->serve_opts = so;
  // The page gets a loopback address of this instance's own, 127.x.y.z,
  // with the same port as 127.0.0.1: browsers scope cookies by host and not
  // by port, so a token cookie set at 127.0.0.1 or localhost would go to
  // every other local server's pages too. The address is allowed before
  // anything listens on it, so no request ever reads the list while it
  // changes.
  for (int attempt = 0; attempt < 8 && !p->http; ++attempt) {
    // Ends at the first attempt that gets both listeners; after eight failures the fallback below
    // takes over.
    const std::string host = RandomLoopbackHost();
    p->hosts.any_port.insert(host);
    p->page_host = host;
    auto page =
        net::HttpServer::ListenTCP(*p->opts.pool, host, 0, so, p->MakeHandlers(LoopbackKindOf));
    if (!page) {
      p->hosts.any_port.erase(host);
      continue;
    }
    auto http = net::HttpServer::ListenTCP(*p->opts.pool, "127.0.0.1", (*page)->port(), so,
                                           p->MakeHandlers(LoopbackKindOf));
    if (!http) {
      (*page)->Close(std::chrono::milliseconds(0));
      continue;  // the port is taken on 127.0.0.1: another address, another port
    }
    // Stored only when both listeners are up. The loop condition tests http, so page_http is never
    // kept without its partner.
    p->page_http = std::move(*page);
    p->http = std::move(*http);
  }
  if (!p->http) {
    // Here one listener serves both uses. page_http stays null, and the page URL equals the base
    // URL.
    p->page_host = "127.0.0.1";
    p->log_note(
        "no loopback address of the instance's own could be had; the page is served at "
        "127.0.0.1, where other local servers' pages are sent its cookie");
    auto http = net::HttpServer::ListenTCP(*p->opts.pool, "127.0.0.1", 0, so,
                                           p->MakeHandlers(LoopbackKindOf));
    if (!http) {
      return base::Unexpected(base::Errorf("listen on loopback: {}", http.error()));
    }
    p->http = std::move(*http);
  }
  // Valid for both addresses, since the page listener shares this port.
  p->port = p->http->port();

  if (p->opts.api) {
    // Usage reports from the panes' status lines: a changed figure is shown
    // at the next push.
    p->opts.api->SetUsageHandler([p](const spend::Report& r) {
      p->spend.Add(p->Now(), r);
      p->self->Wake();
    });
    // Close requests come from outside the loop, so HandleClose is given the loop to run the
    // model's functions on.
    p->opts.api->SetCloseHandler(
        [p](const hooks::CloseRequest& req) { return HandleClose(*p->loop, p->opts.model, req); });
    if (workspace::Workspace* ws = p->opts.workspace) {
      InstallTeamHandlers(*p->opts.api, *p->loop, *ws, [p] { p->self->Wake(); });
      // Made before the spawn dependencies, which take a plain pointer to it.
      p->reach = std::make_unique<Reachability>(p->clock);
      // The token comes from closing, so Close can end a spawn that is still under way. The
      // handler below keeps a copy of this whole struct.
      SpawnDeps sd{.loop = p->loop,
                   .ws = ws,
                   .changed = [p] { p->self->Wake(); },
                   .hub = p->hub.get(),
                   .closing = p->closing.get_token(),
                   .reach = p->reach.get()};
      p->opts.api->SetSpawnHandler(
          [sd](const hooks::SpawnRequest& req, std::stop_token stop, hooks::SpawnReply reply) {
            HandleSpawn(sd, req, std::move(stop), std::move(reply));
          });
      // From here on the workspace's baton lines reach error.log too.
      workspace::SetBatonLogf(serverBatonLog);
    }
    if (auto render = p->opts.model.pane_context) {
      p->opts.api->SetContextHandler(
          [p, render](const std::string& pane) { return HandleContext(*p->loop, render, pane); });
    }
  }

  if (workspace::Workspace* ws = p->opts.workspace) {
    p->bg_checks = std::make_unique<BackgroundChecks>(
        *p->loop, *p->workers,
        [p, ws] {
          std::vector<BackgroundCheck> checks;
          for (auto& job : ws->DueBackgroundChecks(p->clock ? p->clock->Now()
                                                            : std::chrono::system_clock::now())) {
            // The run and skip closures need the same job, so it moves into shared ownership and
            // lives until both closures are gone.
            auto shared = std::make_shared<workspace::BackgroundJob>(std::move(job));
            checks.push_back(
                {[ws, shared](base::Clock::WallTime now) { ws->RunBackgroundCheck(now, *shared); },
                 [ws, shared] { ws->SkipBackgroundCheck(*shared); }});
          }
          return checks;
        },
        p->clock);
  }
  // Started near the end, because ticks come from other threads and read the members set above
  // without a lock.
  p->StartTicks();
  p->StartRadarAnnouncer();
  return srv;
}

// The plain loopback address, which is listened on whichever way New ended up; the page's own host
// may differ from it.
std::string Server::BaseURL() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::string Server::PageBaseURL() const {
  return fmt::format("http://{}:{}", impl_->page_host, impl_->port);
}
// Carries the instance's token itself, which stays the same for the server's life, unlike the link
// WindowURL makes.
std::string Server::URL() const { return PageBaseURL() + "/?t=" + impl_->token; }
// Each call makes a new link whose life is bounded by link_life, and Close clears those left over.
std::string Server::WindowURL() { return PageBaseURL() + "/?w=" + impl_->links->Create(); }
const std::string& Server::Token() const { return impl_->token; }
uint16_t Server::Port() const { return impl_->port; }
// For port 5000 the name is quillmoor_token_5000.
std::string Server::CookieName() const { return fmt::format("{}{}", kCookiePrefix, impl_->port); }

size_t Server::ClientCount() const { return impl_->hub->ClientCount(); }
size_t Server::LocalClientCount() const { return impl_->hub->LocalClientCount(); }

void Server::ConversationHookEvent(const std::string& pane) {
  // After Close has begun the event is dropped, as the conversations are being closed and the loop
  // no longer takes work.
  if (impl_->convos && !impl_->closed.Fired()) impl_->convos->HookEvent(pane);
}

// Clears what is kept here under the pane's id: its reply preview, its last use from a device and
// its conversation state.
void Server::PaneClosed(const std::string& pane) {
  impl_->preview->Drop(pane);
  impl_->pane_use.Forget(pane);
  if (impl_->convos) impl_->convos->PaneClosed(pane);
}

// Marks the state as changed, which causes a push to the windows and, through on_marked, arms the
// delayed layout save.
void Server::Wake() { impl_->hub->MarkDirty(); }
void Server::WakeAsked() { impl_->hub->MarkAsked(); }

void Server::GitNow() { impl_->QueueGit(); }

net::Handlers Server::RelayHandlers() { return impl_->MakeHandlers(RelayKindOf); }

bool Server::ServeStream(base::UniqueFd stream, KindOf kind_of, std::string peer) {
  Impl& in = *impl_;
  // Under the lock, so that Close never takes a server away mid-call; Serve
  // only starts the connection and never waits.
  std::lock_guard lk(in.streams_mu);
  // The stream was passed by value, so a refused one is closed when this call returns.
  if (in.streams_closed) return false;
  // There is one stream server for each kind_of function, made when its first stream arrives, so
  // loopback and relay rules never share handlers.
  auto& server = in.streams[kind_of];
  if (!server) {
    server = net::StreamServer::New(*in.opts.pool, in.serve_opts, in.MakeHandlers(kind_of));
  }
  return server->Serve(std::move(stream), std::move(peer));
}

void Server::SetRemote(std::shared_ptr<remote::Access> access) {
  // May be null to take remote access away; the push tick and the snapshot test for that.
  impl_->remote.store(std::move(access));
  Wake();
}

std::shared_ptr<remote::Access> Server::Remote() const { return impl_->remote.load(); }

size_t Server::RemoteClientCount() const { return ClientCount() - LocalClientCount(); }

// Blocks the calling thread, handing over streams until Accept fails or the server closes.
base::Status Server::ServeRemote(remote::Listener& listener) {
  for (;;) {
    auto stream = listener.Accept();
    if (!stream) {
      std::lock_guard lk(impl_->streams_mu);
      // Close may end the listener too, so an Accept error after it is the normal end and not a
      // failure.
      if (impl_->streams_closed) return {};
      return base::Unexpected(stream.error());
    }
    // False only once the server is closing: the session ends quietly.
    if (!ServeStream(std::move(*stream), RelayKindOf, "relay")) return {};
  }
}

void Server::SetOnQuit(std::function<void()> fn) {
  std::lock_guard lk(impl_->on_mu);
  impl_->on_quit = std::move(fn);
}
void Server::SetOnRestart(std::function<void()> fn) {
  std::lock_guard lk(impl_->on_mu);
  impl_->on_restart = std::move(fn);
}
void Server::SetOnDetach(std::function<void()> fn) {
  std::lock_guard lk(impl_->on_mu);
  impl_->on_detach = std::move(fn);
}
void Server::SetOnLastClientGone(std::function<void()> fn) {
  std::lock_guard lk(impl_->on_mu);
  impl_->on_last_client_gone = std::move(fn);
}

void Server::RestoreOpenProjects(std::function<void(const base::Error&)> report) {
  // In this case the callback is never called, so a caller must not wait for it.
  if (!impl_->opts.model.restore_session) return;
  // Returns before the restore has run; report is called on the loop, and only for an error.
  impl_->loop->Post([this, report = std::move(report)] {
    base::Error err = impl_->opts.model.restore_session();
    if (err && report) report(err);
    // Also after an error, since some projects may have opened all the same and should be shown.
    Wake();
  });
}

void Server::RequestQuit() {
  if (auto fn = impl_->On(&Impl::on_quit)) fn();
}

void Server::RequestRestart() {
  // Without a restart handler, a restart becomes a plain quit.
  if (auto fn = impl_->On(&Impl::on_restart)) return fn();
  RequestQuit();
}

void Server::Detach() {
  bool expected = false;
  // Only the first call gets through. The flag is never lowered, and it is already set when the
  // handler runs, so Detached answers true inside it.
  if (!impl_->detached.compare_exchange_strong(expected, true)) return;
  if (auto fn = impl_->On(&Impl::on_detach)) {
    // Goes to the pool so that the caller, often the loop, need not wait; if the pool takes no
    // more work, it runs right here.
    if (!impl_->workers->Submit(fn)) fn();
  }
}

bool Server::Detached() const { return impl_->detached.load(); }

namespace {

// Only the version is always present; empty notes or an empty URL leave out their keys.
std::string updateJSON(const UpdateView& v) {
  base::Json o = base::Json::object();
  o["version"] = v.version;
  if (!v.notes.empty()) o["notes"] = v.notes;
  if (!v.url.empty()) o["url"] = v.url;
  return base::MarshalCompact(o);
}

std::string recallJSON(const RecallView& v) {
  base::Json o = base::Json::object();
  o["version"] = v.version;
  o["reason"] = v.reason;
  if (!v.upgrade.empty()) o["upgrade"] = v.upgrade;
  return base::MarshalCompact(o);
}

}  // namespace

void Server::SetUpdateView(std::optional<UpdateView> v) {
  {
    // Serialises this copy, change and store with SetRecallView. Two writers copying the same old
    // value would otherwise lose one change. Readers only load the pointer and take no lock.
    std::lock_guard lk(impl_->update_views_mu);
    auto next = std::make_shared<Impl::UpdateViews>(*impl_->update_views.load());
    next->update = std::move(v);
    // The text is made once here and then reused by each snapshot. No update gives an empty text.
    next->update_json = next->update ? updateJSON(*next->update) : "";
    impl_->update_views.store(std::move(next));
  }
  Wake();
}

void Server::SetRecallView(std::optional<RecallView> v) {
  {
    // The same lock as in SetUpdateView, because both replace the one shared object.
    std::lock_guard lk(impl_->update_views_mu);
    auto next = std::make_shared<Impl::UpdateViews>(*impl_->update_views.load());
    next->recall = std::move(v);
    next->recall_json = next->recall ? recallJSON(*next->recall) : "";
    impl_->update_views.store(std::move(next));
  }
  Wake();
}

std::optional<RecallView> Server::Recall() const { return impl_->update_views.load()->recall; }

Loop& Server::loop() { return *impl_->loop; }
ControlHub& Server::hub() { return *impl_->hub; }
std::shared_ptr<ArtifactConsent> Server::Artifacts() { return impl_->artifacts; }
// Null in a server without a workspace, since only then is no terminal hub made.
TermHub* Server::terminals() { return impl_->terms.get(); }

// announceRadarSupport: tells every window each new answer of the git
// version probe, until the answer is final or the server closes. The message
// goes through the loop, in order with the hellos sent there.
void Server::Impl::StartRadarAnnouncer() {
  radar_announcer = std::jthread([this] {
    int64_t seen = 0;
    for (;;) {
      // Waits for an answer newer than seen, and gives up when Close requests a stop on closing;
      // not ok therefore ends the thread.
      gitx::WatchResult w = gitx::WatchMergeTreeSupport(seen, closing.get_token());
      if (!w.ok) return;
      base::Json m = base::Json::object();
      m["type"] = "radarSupport";
      // Without this key the message means that git is usable or that no reason is known.
      if (!w.view.usable && !w.view.reason.empty()) m["unavailable"] = w.view.reason;
      std::string frame;
      // Encoding may throw, and an exception leaving the thread's function would end the process.
      // The frame then stays empty, this one message is skipped and the watch goes on.
      try {
        frame = base::MarshalCompact(m);
      } catch (const std::exception&) {
      }
      if (!frame.empty() && hub) {
        ControlHub* h = hub.get();
        (void)h->Post([h, frame] {
          for (const auto& c : h->ListClients(false)) h->Send(*c, frame);
        });
      }
      // Moves on even when nothing was sent; otherwise the same answer would come back at once and
      // the loop would spin.
      seen = w.view.generation;
      if (w.view.settled) return;
    }
  });
}

// The work is done once. A second caller, the destructor for instance, waits in call_once for a
// running Close to finish and gets the same result.
base::Status Server::Close() {
  Impl& in = *impl_;
  std::call_once(in.close_once, [&in] {
    // Fired first, so saves and hook events that check it stop before the parts they use are taken
    // down.
    in.closed.Fire();
    // Ends the radar thread's wait and signals spawns that hold the token.
    in.closing.request_stop();
    if (in.recording_notices) in.recording_notices->Stop();
    if (in.opts.api) {
      // The handlers use the loop, the spend book and the hub, so they are taken out before any of
      // these close.
      in.opts.api->SetCloseHandler(nullptr);
      in.opts.api->SetSpawnHandler(nullptr);
      if (in.opts.workspace) workspace::SetBatonLogf(nullptr);
      in.opts.api->SetContextHandler(nullptr);
      in.opts.api->SetUsageHandler(nullptr);
      UninstallTeamHandlers(*in.opts.api);
    }
    if (in.convos) in.convos->Close();
    // Closed before StopTicks, so a pool job that tries to hand over work meanwhile is refused and
    // lowers its flag again.
    if (in.loop) in.loop->Close();
    if (in.desk) in.desk->Close();
    if (in.links) in.links->Clear();
    in.StopTicks();
    if (in.bg_checks) in.bg_checks->Close();
    {
      std::map<KindOf, std::unique_ptr<net::StreamServer>> streams;
      {
        std::lock_guard lk(in.streams_mu);
        in.streams_closed = true;
        // Swapped out under the lock but closed outside it, so a ServeStream call waiting for the
        // lock is turned away at once instead of after the one-second waits.
        streams.swap(in.streams);
      }
      for (auto& [kind, server] : streams) server->Close(std::chrono::seconds(1));
    }
    if (in.page_http) in.page_http->Close(std::chrono::seconds(1));
    if (in.http) in.http->Close(std::chrono::seconds(1));
    // The control and terminal connections end with the listener; their own
    // tasks are waited for, at most 5 s, by a closer that is joined later.
    auto done = std::make_shared<base::Signal>();
    in.closer = std::jthread([&in, done] {
      if (in.hub) in.hub->Close();
      if (in.terms) in.terms->Close();
      done->Fire();
    });
    // Running out of time does not abandon the work: the thread goes on, and the destructor joins
    // it.
    if (!done->WaitFor(std::chrono::seconds(5))) {
      in.Print("quillmoor: a control connection was still running 5s after Close");
    }
    // Closed last, after the parts that hand it work. A pool given through the options belongs to
    // the instance and is left running.
    if (in.own_workers) in.own_workers->Close();
  });
  return in.close_result;
}

}  // namespace quillmoor::server
