#include "workspace/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/errorlog.h"
#include "base/fs.h"
#include "base/lookpath.h"
#include "base/random.h"
#include "base/text.h"
#include "ghcli/ghcli.h"
#include "jevgate/status_assist.h"
#include "session/claude_settings.h"
#include "store/instance.h"
#include "store/prefs.h"
#include "store/records.h"
#include "store/store.h"
#include "workspace/internal.h"
#include "workspace/radar.h"
#include "workspace/team_state.h"

namespace quillmoor::workspace {

// ---- Callbacks ----

void Workspace::Hooks::Wake() const {
  auto fn = wake.load();
  if (fn && *fn) (*fn)();
}

void Workspace::SetWake(std::function<void()> fn) { hooks_->wake.store(std::move(fn)); }

void Workspace::SetTypingRoute(TypingRoute fn) { hooks_->typist.store(std::move(fn)); }

void Workspace::SetConversationHook(std::function<void(const std::string&)> fn) {
  hooks_->conversation.store(std::move(fn));
}

void Workspace::SetPaneClosedHook(std::function<void(const std::string&)> fn) {
  hooks_->pane_closed.store(std::move(fn));
}

void Workspace::SetReplyLookup(
    std::function<std::optional<workspace::LastReply>(const std::string&)> fn) {
  hooks_->reply.store(std::move(fn));
}

void Workspace::wake() const { hooks_->Wake(); }

void Workspace::wakeConversation(const std::string& pane) const {
  if (pane.empty()) return;
  auto fn = hooks_->conversation.load();
  if (fn && *fn) (*fn)(pane);
}

void Workspace::notePaneClosed(const std::string& pane) const {
  auto fn = hooks_->pane_closed.load();
  if (fn && *fn) (*fn)(pane);
}

// ---- Building and closing ----

namespace {

// The path of the running executable.
base::Result<std::string> ownExecutable() { return base::Readlink("/proc/self/exe"); }

base::Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return base::CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return base::Unexpected(base::Error::Sys("getwd", errno));
  return base::CleanPath(base::JoinPath(buf, p));
}

}  // namespace

Workspace::Workspace(Options opts)
    : opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::RealClock()),
      hooks_(std::make_shared<Hooks>()),
      git_(newGitRefresh(this)) {
  rec_ = makeRecordingState(this);
  knowledge_ = newKnowledge();
  if (!opts_.visibility) {
    opts_.visibility = [](const std::string& root, std::stop_token stop) {
      return ghcli::Runner().Visibility(root, std::move(stop));
    };
  }
  radar_hooks_ = std::make_shared<const RadarHooks>(
      WithRadarDefaults(opts_.radar ? *opts_.radar : RadarHooks{}));
}

Workspace::~Workspace() { Close(); }

base::Result<std::unique_ptr<Workspace>> Workspace::New(Options opts) {
  auto root = absolutePath(opts.root);
  if (!root) return base::Unexpected(base::Errorf("resolve root: {}", root.error()));
  std::string self = opts.self;
  if (self.empty()) {
    auto exe = ownExecutable();
    if (!exe) return base::Unexpected(base::Errorf("locate own binary: {}", exe.error()));
    self = *exe;
  }
  auto sessions = store::SessionsDir();
  if (!sessions) return base::Unexpected(sessions.error());

  std::unique_ptr<Workspace> w(new Workspace(std::move(opts)));
  w->open_roots_ = {*root};
  w->active_root_ = *root;
  w->self_exe_ = self;
  w->settings_dir_ = *sessions;
  w->api_ = w->opts_.api;
  w->status_assist_ = std::make_shared<jevgate::StatusAssist>();
  // Read at every call, so that switching the classifier on in Settings
  // reaches running panes; a read failure counts as off.
  w->status_assist_->Enabled = [] {
    auto p = store::ReadPrefs();
    return p && p->dudStatus;
  };
  if (w->opts_.wake) w->SetWake(w->opts_.wake);

  (void)store::TouchRecent(*root);
  (void)store::SweepSessions(std::chrono::hours(24));
  (void)ReapStaleWorktreeProcesses();  // before any pane of this run starts
  if (auto claude = session::LookClaude()) w->claude_exe_ = *claude;
  w->spawn_cmd_ = spawnCommand(self);
  w->agents();
  w->ReloadProjectMeta();
  w->initGroups();  // groups.json, and the start folder's group
  w->initTeam();    // messages.json and team-events.jsonl
  {
    std::unique_lock lock(w->hooks_->owner_mu);
    w->hooks_->owner = w.get();
  }
  w->startWake();
  w->startRadarSweep();
  return w;
}

void Workspace::Close() {
  if (closed_) return;
  closed_ = true;
  // Nothing typed into a pane from here on, and no session callback or
  // idle check reaches the workspace once this returns.
  stopWake();
  stopKnowledgeLookups();
  {
    std::unique_lock lock(hooks_->owner_mu);
    hooks_->owner = nullptr;
  }
  if (team_) {
    std::map<std::string, std::unique_ptr<base::Timer>> timers;
    {
      std::lock_guard lock(team_->timersMu);
      timers.swap(team_->idleTimers);
    }
  }
  stopRefreshes();
  stopRadar();
  stopRecentTouches();  // its last touches reach the store before the flush
  store::FlushRecents();
  // Recordings stay where they stand (no final pass): the saved flags start
  // new recorders after the next start, which rewrite or replace the files.
  stopRecorders();
  // Tabs in order, each tab's panes in tree order; then panes no tab shows.
  std::vector<std::string> ids;
  for (const auto& t : tabs_) {
    if (!t->Tree) continue;
    for (auto& id : t->Tree->Panes()) ids.push_back(id);
  }
  tabs_.clear();
  active_tab_.clear();
  for (const auto& id : ids) destroyPane(id);
  for (const auto& id : PaneIDs()) destroyPane(id);
  // Panes closed earlier may still be ending: their processes are gone
  // before the workspace is.
  std::vector<std::shared_ptr<session::Session>> ending;
  {
    std::lock_guard lk(hooks_->endings_mu);
    ending = hooks_->endings;
  }
  for (const auto& s : ending) (void)s->Close();
  // The panes' last messages and events reach the team files before the
  // pool that writes them is closed.
  flushTeam();
  if (uninstall_) std::exchange(uninstall_, nullptr)();
}

// ---- Lookups ----

Workspace::PaneRef Workspace::Pane(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(id);
  if (it == panes_.end()) return nullptr;
  return it->second;
}

std::vector<std::string> Workspace::PaneIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(panes_.size());
  for (const auto& [id, _] : panes_) ids.push_back(id);
  return ids;
}

workspace::Tab* Workspace::Tab(std::string_view id) const {
  for (const auto& t : tabs_) {
    if (t->ID == id) return t.get();
  }
  return nullptr;
}

workspace::Tab* Workspace::CurrentTab() const { return Tab(active_tab_); }

std::string Workspace::TabIDOf(std::string_view pane) const {
  if (auto* t = tabHoldingPane(pane)) return t->ID;
  return "";
}

workspace::Tab* Workspace::tabHoldingPane(std::string_view pane) const {
  if (pane.empty()) return nullptr;
  for (const auto& t : tabs_) {
    if (t->Tree && t->Tree->Find(pane) != nullptr) return t.get();
  }
  return nullptr;
}

Workspace::PaneRef Workspace::FocusedPane() const {
  auto* t = CurrentTab();
  if (t == nullptr || t->Focus.empty()) return nullptr;
  return Pane(t->Focus);
}

std::string Workspace::RootOf(const std::string& pane) const {
  auto p = Pane(pane);
  if (!p) return active_root_;
  return rootOf(*p);
}

std::string Workspace::rootOf(const workspace::Pane& p) const {
  if (!p.Root.empty()) {
    auto open = openRootFor(p.Root);
    return open.empty() ? p.Root : open;
  }
  if (auto* t = tabHoldingPane(p.ID)) return t->Root;
  return active_root_;
}

std::string Workspace::openRootFor(const std::string& path) const {
  std::string clean = base::CleanPath(path);
  for (const auto& r : open_roots_) {
    if (base::CleanPath(r) == clean) return r;
  }
  return "";
}

std::string Workspace::projectForOr(const std::string& path, const std::string& fallback) const {
  std::string best;
  for (const auto& r : open_roots_) {
    if (underDir(path, r) && r.size() > best.size()) best = r;
  }
  return best.empty() ? fallback : best;
}

std::string Workspace::helperProject(const std::string& path, const std::string& fallback) const {
  std::string root = projectForOr(path, "");
  if (root.empty()) return fallback;
  if (!fallback.empty() && underDir(fallback, root)) return fallback;
  return root;
}

// ---- Locked reads of pane fields ----

std::shared_ptr<session::Session> Workspace::SessionOf(const PaneRef& p) const {
  if (!p) return nullptr;
  std::shared_lock lock(mu_);
  return p->Sess;
}

base::Error Workspace::ErrOf(const PaneRef& p) const {
  if (!p) return {};
  std::shared_lock lock(mu_);
  return p->Err;
}

std::string Workspace::LaunchOf(const PaneRef& p) const {
  if (!p) return "";
  std::shared_lock lock(mu_);
  return p->launch;
}

bool Workspace::PaneLocked(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it != panes_.end() && it->second->Locked;
}

bool Workspace::PaneRecording(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it != panes_.end() && it->second->Recording;
}

bool Workspace::PaneAutoReview(const std::string& pane) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it != panes_.end() && it->second->AutoReview;
}

// ---- Pane accessors ----

std::pair<session::Status, std::string> Workspace::PaneStatus(const PaneRef& p) const {
  if (!p) return {session::Status::kExited, ""};
  if (auto rt = storedRuntime(*p)) return rt->Status();
  if (auto s = SessionOf(p)) return s->status();
  // Not started yet (a restore starts its panes one by one; a pane is
  // briefed while it starts): starting, unless its start failed.
  if (!ErrOf(p)) return {session::Status::kStarting, ""};
  return {session::Status::kExited, ""};
}

bool Workspace::PaneAlive(const PaneRef& p) const {
  if (!p) return false;
  if (auto rt = storedRuntime(*p)) {
    if (auto alive = rt->Alive()) return *alive;
  }
  auto s = SessionOf(p);
  return s && s->status().first != session::Status::kExited;
}

std::pair<std::string, bool> Workspace::PaneFailed(const PaneRef& p) const {
  if (!p) return {"", false};
  if (auto rt = storedRuntime(*p)) {
    if (auto failed = rt->Failed()) return *failed;
  }
  auto s = SessionOf(p);
  if (!s) return {"", false};
  std::string why = s->ExitFailure();
  return {why, !why.empty()};
}

bool Workspace::PaneStructured(const PaneRef& p) const {
  if (!p) return false;
  auto rt = storedRuntime(*p);
  return rt && rt->Transport() == kTransportStructured;
}

// ---- Tabs and panes ----

workspace::Tab* Workspace::NewTabWith(session::Kind kind, const std::string& agent,
                                      const std::string& model, const std::string& folder,
                                      const std::string& title) {
  auto p = newPane(kind, agent, model, folder, "", "");
  auto t = std::make_unique<workspace::Tab>();
  t->ID = base::NewUUID();
  t->Root = active_root_;
  t->Tree = layout::NewLeaf(p->ID);
  t->Focus = p->ID;
  t->Title = title.empty() ? p->Name : title;
  t->AutoTitle = title.empty() && p->IsAgent();
  active_tab_ = t->ID;
  tabs_.push_back(std::move(t));
  wake();
  return tabs_.back().get();
}

void Workspace::destroyPane(const std::string& id) {
  PaneRef p;
  bool recording = false;
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(id);
    if (it != panes_.end()) {
      p = it->second;
      recording = p->Recording;
      panes_.erase(it);
    }
    pending_titles_.erase(id);
    broadcast_set_.erase(id);
  }
  if (recording) stopRecorderAsync(id, true);
  if (p) terminalChanged(id);
  if (p) endPane(p);
  (void)store::UntrackWorktreeProc(id);
  if (team_) team_->notifier.Forget(id);
  if (session::settingsNameOK(id)) {
    ::unlink(base::JoinPath(settings_dir_, id + ".settings.json").c_str());
  }
  notePaneClosed(id);
}

// A program that ignores the hang-up holds its end for seconds (grace, kill,
// reap), so a pane's processes end off the loop while the loop goes on: the
// model has already let go of the pane. A session's end takes no thread at
// all (its waits are timers); a structured pane's runtime, whose agent
// process ends the same way, stays alive in a job on the worker pool until it
// is over. A runtime's Close may therefore run off the loop; it reaches the
// workspace only through the loop's post. When the workspace itself closes
// (the shutdown waits for every pane), and when there is no pool or it is
// full, the end happens here.
void Workspace::endPane(const PaneRef& p) {
  // When the processes are gone the loop hears of it and the windows get a
  // fresh state.
  auto gone = [post = opts_.post, hooks = hooks_] {
    if (post) post([hooks] { hooks->Wake(); });
  };
  if (auto rt = storedRuntime(*p)) {
    auto end = [rt, gone] {
      (void)rt->Close();
      gone();
    };
    if (!closed_ && opts_.background && opts_.background(end)) return;
    (void)rt->Close();
  } else if (auto s = SessionOf(p)) {
    if (!closed_ && opts_.background) return endSessionAsync(std::move(s), std::move(gone));
    (void)s->Close();
  }
}

void Workspace::endSessionAsync(std::shared_ptr<session::Session> s, std::function<void()> then) {
  session::Session* raw = s.get();
  {
    std::lock_guard lk(hooks_->endings_mu);
    hooks_->endings.push_back(s);
  }
  raw->CloseAsync(
      [hooks = hooks_, raw, background = opts_.background, then = std::move(then)] {
        std::shared_ptr<session::Session> last;
        {
          std::lock_guard lk(hooks->endings_mu);
          auto it = std::find_if(hooks->endings.begin(), hooks->endings.end(),
                                 [raw](const auto& e) { return e.get() == raw; });
          if (it != hooks->endings.end()) {
            last = std::move(*it);
            hooks->endings.erase(it);
          }
        }
        then();
        // Letting go of the session joins its thread: on the pool when it takes
        // the job, else here.
        if (last && background) (void)background([last] {});
      },
      opts_.ending ? opts_.ending : opts_.background);
}

bool Workspace::RestartPaneByID(const std::string& id) {
  auto p = Pane(id);
  if (!p) return false;
  // A second restart while the first still waits for the old program is
  // the same restart.
  if (p->restartPending) return true;
  if (auto rt = storedRuntime(*p); rt && rt->Caps().Structured) {
    restartStructured(p, std::move(rt));
    return true;
  }
  std::shared_ptr<session::Session> old;
  {
    std::unique_lock lock(mu_);
    old = std::move(p->Sess);
    p->Sess = nullptr;
  }
  restartAfterClose(p, std::move(old), p->IsAgent());
  return true;
}

// The new program must not start before the old one is gone (an agent
// resuming its conversation would meet its old self), but the old one may
// take seconds to end (grace, kill, reap), and every window waits while the
// loop does. So the old session ends on the worker pool and the start is
// posted back to the loop; the pane shows "starting" meanwhile. A pane
// closed or started by other means in between is left as it is.
void Workspace::restartAfterClose(const PaneRef& p, std::shared_ptr<session::Session> old,
                                  bool resume) {
  auto start = [p, resume](Workspace& ws) {
    p->restartPending = false;
    if (ws.Pane(p->ID) != p) return;
    {
      std::shared_lock lock(ws.mu_);
      if (p->Sess) return;
    }
    ws.startPane(p, resume);
    ws.wake();
  };
  if (old && !closed_ && opts_.background && opts_.post) {
    p->restartPending = true;
    endSessionAsync(std::move(old), [start, post = opts_.post, hooks = hooks_] {
      post([start, hooks] { hooks->withOwner(start); });
    });
    wake();
    return;
  }
  if (old) (void)old->Close();
  start(*this);
}

bool Workspace::SetPaneAutoReview(const std::string& pane, bool on) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end()) return false;
    changed = it->second->AutoReview != on;
    it->second->AutoReview = on;
  }
  if (changed) wake();
  return true;
}

void Workspace::ResizePaneTerminal(const std::string& pane, int cols, int rows) {
  auto p = Pane(pane);
  if (!p || cols < 20 || rows < 5) return;
  cols = std::min(cols, 500);
  rows = std::min(rows, 200);
  p->Cols = cols;
  p->Rows = rows;
  if (auto s = SessionOf(p)) s->Resize(cols, rows);
}

// ---- Helpers ----

std::string statusWord(session::Status st) {
  switch (st) {
    case session::Status::kStarting:
    case session::Status::kWorking:
    case session::Status::kWaiting:
    case session::Status::kBlocked:
    case session::Status::kIdle:
    case session::Status::kExited:
      return std::string(session::String(st));
  }
  return "unknown";
}

std::string pathKey(const std::string& path) { return base::CleanPath(path); }

bool underDir(const std::string& path, const std::string& dir) {
  std::string p = pathKey(path);
  std::string d = pathKey(dir);
  if (p == d) return true;
  bool pAbs = p.starts_with('/');
  if (pAbs != d.starts_with('/')) return false;
  // From ".", every relative path that does not climb out lies inside.
  if (d == ".") return p != ".." && !p.starts_with("../");
  if (d == "/") return !p.empty() && p[0] == '/';
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string spawnCommand(const std::string& self) {
  auto found = base::LookPath("quillmoor");
  if (found && sameFile(*found, self)) return "quillmoor";
  return self;
}

std::string NewLaunchToken() {
  // 17 random bytes give 136 bits; base32 of them is 28 characters, of which
  // the first 26 carry 130 bits.
  std::string t = base::RandomBase32(17).substr(0, 26);
  // A pane's launch token lets it speak for that pane: never in error.log.
  base::RegisterLogSecret(t);
  return t;
}

}  // namespace quillmoor::workspace
