// The workspace's side of the team: the one message store of the instance
// with its two files, which agent panes form a project's team, sending on an
// agent pane's behalf, and the inbox of a pane.
//
// messages.json and team-events.jsonl follow every change of any inbox and
// every recorded event through the team writer, on the worker pool: the
// thread that changed the store (the command loop, often) only tells it. A
// failed write is left for the next change to repeat. A file that cannot be
// read at start is never written over (the team files set it aside first).

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/text.h"
#include "base/utf8.h"
#include "hooks/send_message.h"
#include "team/files.h"
#include "team/text.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"
#include "workspace/team_state.h"

namespace quillmoor::workspace {

namespace {

base::Error notOpenHere(const std::string& pane) {
  return base::Errorf("no pane {} is open here", base::Quote(pane));
}

}  // namespace

// The event goes into the log before the writer is told, because the call to the writer carries no
// event. With no writer the log still grows, in memory.
void recordTeamEvent(teamState& s, const team::Event& ev) {
  s.events.Append(ev);
  if (s.writer) s.writer->EventsAppended();
}

void Workspace::initTeam() {
  auto t = std::make_shared<teamState>(&clock_);
  team_ = t;
  // Held weakly, so that the handlers kept by the store do not keep the hooks alive.
  std::weak_ptr<Hooks> hooks = hooks_;
  auto wakeWindows = [hooks] {
    if (auto h = hooks.lock()) {
      // The wake function is loaded anew at each change, so one that is set or replaced later is
      // still the one called; until there is one, nothing happens.
      if (auto fn = h->wake.load(); fn && *fn) (*fn)();
    }
  };
  // Installed before the early returns below, so that a store kept only in memory wakes the
  // windows too.
  t->inbox.OnChange(wakeWindows);

  auto messages = team::MessagesPath();
  auto events = team::EventsPath();
  if (!messages || !events) return;  // in memory only
  // A file that does not decode is set aside by the team files and the store
  // starts empty. One that exists but cannot be read (its mode, say) is never
  // written over nor moved: messages then live in memory only, and no event
  // log is kept beside a store that is not kept.
  bool unreadable = false;
  (void)team::LoadMessages(t->inbox, *messages, &unreadable);
  if (unreadable) return;
  // Set only once the messages are known to be kept; on the returns above it stays empty, which
  // marks the log as in memory only.
  t->eventsPath = *events;
  (void)team::LoadEvents(t->events, t->eventsPath);
  // Needs both files loaded, since it holds the inbox against the event log to find messages the
  // log knows of and the inbox lacks.
  if (int lost = team::SkipLostMessages(t->inbox, t->events); lost > 0) {
    std::fprintf(stderr, "quillmoor: %s\n",
                 fmt::format("team: {} message(s) accepted before the last stop never reached {}; "
                             "their ids are not given again",
                             lost, team::kMessagesFile)
                     .c_str());
  }
  // Made after both loads and before the handlers below, which pass each later change on to it.
  t->writer = std::make_unique<team::Writer>(t->inbox, t->events, *messages, t->eventsPath,
                                             opts_.background);
  // The handlers live in the inbox, which the team state owns. A shared pointer in them would be a
  // cycle, and the state, its writer included, would never be destroyed.
  std::weak_ptr<teamState> weak = t;
  t->inbox.OnEvent([weak](const team::Event& ev) {
    if (auto s = weak.lock()) recordTeamEvent(*s, ev);
  });
  t->inbox.OnChange([weak, wakeWindows] {
    wakeWindows();
    auto s = weak.lock();
    if (s && s->writer) s->writer->MessagesChanged();
  });
}

void Workspace::WaitTeamEvents() {
  if (team_ && team_->writer) team_->writer->WaitEvents();
}

void Workspace::flushTeam() {
  if (team_ && team_->writer) team_->writer->Flush();
}

// Reads team_ without a check, so initTeam must have run first.
team::Store& Workspace::TeamStore() { return team_->inbox; }

// Returns the reason to refuse a command that claims to speak for the pane, or an empty string to
// let it through. Each start of a pane is told apart by its launch token, so a command left from
// before a restart no longer matches. A pane that is not open gives no refusal here; operations
// such as Inbox report that themselves.
std::string Workspace::CallerRefusal(const std::string& pane, const std::string& launch) const {
  {
    std::shared_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end() || it->second->launch == launch) return "";
  }
  // Worded as the peer-name report's refusal: what happened, then what to do.
  if (launch.empty()) {
    return fmt::format(
        "this command carries no launch token, so it can't speak for pane {} and was refused; "
        "run it from inside that pane, where QUILLMOOR_LAUNCH is set",
        base::Quote(pane));
  }
  return fmt::format(
      "pane {} was restarted since this command was started, or the command came from another "
      "pane, so it was refused; run it again from inside that pane's current session",
      base::Quote(pane));
}

// Collects the panes of root's project in the order the tabs show them, then those in no tab's
// tree by sorted id. A pane met twice keeps its first place. The pane self skips the project test,
// but not the agents_only test.
std::vector<Workspace::PaneRef> Workspace::projectPanes(const std::string& root,
                                                        const std::string& self, bool agents_only) {
  const store::ProjectGroup* group = groupOf(root);
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const auto& t : tabs_) {
    if (!t->Tree) continue;
    for (const auto& id : t->Tree->Panes()) {
      if (seen.insert(id).second) order.push_back(id);
    }
  }
  for (const auto& id : PaneIDs()) {  // sorted
    if (seen.insert(id).second) order.push_back(id);
  }
  std::vector<PaneRef> out;
  for (const auto& id : order) {
    PaneRef p = Pane(id);
    if (!p) continue;
    // Stands before the exception for self, so a shell that asks is left out of its own roster.
    // SendMessage relies on this to refuse it.
    if (agents_only && !p->IsAgent()) continue;
    if (id != self) {
      std::string paneRoot = rootOf(*p);
      const store::ProjectGroup* other = groupOf(paneRoot);
      // Groups decide only when both folders belong to one; otherwise the folders themselves must
      // be the same. A grouped and an ungrouped pane are thus together only in the same folder.
      bool together =
          group != nullptr && other != nullptr ? group->ID == other->ID : sameDir(root, paneRoot);
      if (!together) continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

team::Member Workspace::memberOf(const PaneRef& p, bool self) {
  team::Member m;
  m.Pane = p->ID;
  m.Name = p->Name;
  {
    std::shared_lock lock(mu_);
    m.Peer = p->PeerName;
  }
  m.Role = p->Role;
  if (p->IsAgent()) {
    m.Agent = p->Agent;
    m.Model = p->Model;
  }
  // The runtime is asked after mu_ is released, so the lock is not held during a call into it.
  m.Status = statusWord(Runtime(p)->Status().first);
  m.Self = self;
  return m;
}

std::vector<team::Member> Workspace::rosterOf(const std::string& root, const std::string& self) {
  std::vector<team::Member> out;
  for (const auto& q : projectPanes(root, self, true)) out.push_back(memberOf(q, q->ID == self));
  return out;
}

base::Result<std::vector<team::Member>> Workspace::Roster(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p) return base::Unexpected(notOpenHere(pane));
  return rosterOf(rootOf(*p), pane);
}

// Tells whether the pane's agent is of a kind that can report hooks, by its catalog entry. An
// agent missing from the catalog counts as not capable.
bool Workspace::hooksCapable(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p || !p->IsAgent()) return false;
  std::string agent;
  {
    std::shared_lock lock(mu_);
    agent = p->Agent;
  }
  if (agent.empty()) return false;
  // The catalog is kept in a local for as long as spec, which points into it, is used.
  auto cat = agents();
  const agent::Spec* spec = cat->Find(agent);
  return spec != nullptr && spec->Caps.Hooks;
}

// Asks for more than hooksCapable: the current session must have reported a hook already. A helper
// just spawned is therefore not notifiable until its first hook arrives, even when its agent
// supports hooks.
bool Workspace::notifiable(const std::string& pane) {
  if (!hooksCapable(pane)) return false;
  auto s = SessionOf(Pane(pane));
  return s != nullptr && s->HooksReported();
}

std::string Workspace::HookNotice(const std::string& pane) {
  if (!team_) return "";
  // Asks the notifier first whether the newest unread message still needs telling, so the usual
  // hook with no news ends before the catalog lookup.
  if (!team_->notifier.Pending(pane, team_->inbox.NewestUnread(pane))) return "";
  if (!hooksCapable(pane)) return "";
  return team::HookNotice(team_->inbox, team_->notifier, pane);
}

void Workspace::MarkMessagesWoken(const std::string& pane, const std::vector<int64_t>& ids) {
  team_->inbox.MarkWoken(pane, ids);
}

std::vector<team::Tap> Workspace::Taps() const { return team_->taps.Taps(); }
uint64_t Workspace::TapRev() const { return team_->taps.Rev(); }

// Records that an agent used its own message tool, as seen in a finished tool call. The tap is
// added even when the input can't be read; Understood then stays false.
void Workspace::tapSendMessage(const std::string& pane, const hooks::Event& ev) {
  if (ev.Name != "PostToolUse" || !hooks::IsSendMessage(ev.Tool)) return;
  team::Tap tap{.Time = base::Time::FromSys(clock_.Now()), .From = pane, .To = "",
                .Tool = ev.Tool, .Understood = false};
  if (ev.Details) {
    if (auto to = hooks::SendMessageRecipient(ev.Details->Input)) {
      // Understood means that a recipient was read from the input, not that a pane was found: To
      // stays empty when the name fits no pane or more than one.
      tap.Understood = true;
      tap.To = paneByPeerName(pane, *to);
    }
  }
  team_->taps.Add(std::move(tap));
  wake();
}

// Finds the one other pane with the same Root whose peer name matches, ignoring case. With
// "builder" and "Builder" both present the answer is empty, as is that for an unknown sender or an
// empty name.
std::string Workspace::paneByPeerName(const std::string& from, const std::string& name) const {
  std::string want = team::AgentLabel(name);
  if (want.empty()) return "";
  std::shared_lock lock(mu_);
  auto self = panes_.find(from);
  if (self == panes_.end()) return "";
  std::string found;
  for (const auto& [id, p] : panes_) {
    if (id == from || p->Root != self->second->Root || p->PeerName.empty()) continue;
    if (!base::utf8::EqualFold(p->PeerName, want)) continue;
    if (!found.empty()) return "";  // two panes share the name
    found = id;
  }
  return found;
}

// ---- Parent notices and idle reports ----

Workspace::idleReading Workspace::readIdle(const PaneRef& p) {
  idleReading r;
  auto s = SessionOf(p);
  if (!s) return r;
  r.Eligible = notifiable(p->ID);
  r.Status = statusWord(s->status().first);
  // Counts from the last change of status, whatever the status is, so it is a time spent idle only
  // when Status is "idle".
  r.IdleFor = clock_.Now() - s->StatusSince();
  return r;
}

// Sends the parent a system message such as: worker "project" exited with exit code 2 (pane ID).
// Nothing is sent when the parent is no longer open. It takes mu_ itself, so callers must have
// released it.
void Workspace::notifyParent(const PaneRef& child, const std::string& parent,
                             const std::string& what) {
  if (parent.empty() || !Pane(parent)) return;
  std::string name;
  {
    std::shared_lock lock(mu_);
    name = child->PeerName.empty() ? child->Name : child->PeerName;
  }
  std::string role = child->Role.empty() ? "agent" : child->Role;
  // A full inbox refuses the notice; it is dropped.
  (void)team_->inbox.Send(
      team::SystemSender(), parent,
      fmt::format("{} {} {} (pane {})", role, base::Quote(name), what, child->ID));
}

// Runs on each change of a pane and may see the same state many times; the marks kept on the pane
// make each report go out once. noteExit and noteIdle need a session, noteStructured a structured
// runtime.
void Workspace::paneChanged(const std::string& pane) {
  if (!team_) return;
  noteExit(pane);
  noteIdle(pane);
  noteStructured(pane);
}

namespace {

// The pane's runtime when it is a structured one.
std::shared_ptr<PaneRuntime> structuredOf(const std::shared_ptr<PaneRuntime>& rt) {
  return rt && rt->Caps().Structured ? rt : nullptr;
}

}  // namespace

void Workspace::noteStructured(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p) return;
  auto rt = structuredOf(storedRuntime(*p));
  if (!rt) return;
  std::string parent;
  {
    std::shared_lock lock(mu_);
    parent = p->Parent;
  }
  if (parent.empty()) return;
  const session::Status st = rt->Status().first;
  if (st == session::Status::kWorking) {
    std::unique_lock lock(mu_);
    // Remembers that a turn began. Without this mark an agent that starts up idle would be
    // reported as having finished.
    p->turnSeen = true;
    return;
  }
  if (st == session::Status::kIdle) {
    {
      std::unique_lock lock(mu_);
      // idleArmed allows one pending check per pane, so repeated idle changes do not push the
      // timer back.
      if (!p->turnSeen || p->idleArmed) return;
      p->idleArmed = true;
    }
    armStructuredIdle(pane, parent, rt);
    return;
  }
  if (st != session::Status::kExited) return;
  auto failed = rt->Failed();
  // Only an end marked as a failure is told; a structured runtime that exits without one is passed
  // over.
  if (!failed || !failed->second) return;
  {
    // The watcher sees the final phase more than once; it is told once.
    std::unique_lock lock(mu_);
    // The mark is the runtime itself, so a new runtime in the same pane can report its own
    // failure.
    if (p->structExit.lock() == rt) return;
    p->structExit = rt;
  }
  notifyParent(p, parent, "exited with " + failed->first);
}

// Starts the timer for one idle check. The timer holds the runtime weakly, so waiting does not
// keep it alive, and reaches the workspace only through the hooks' withOwner.
void Workspace::armStructuredIdle(const std::string& pane, const std::string& parent,
                                  std::weak_ptr<PaneRuntime> rt) {
  auto t = std::make_unique<base::Timer>(
      clock_, team_->dwell, [hooks = hooks_, pane, parent, rt] {
        hooks->withOwner([&](Workspace& ws) { ws.structuredIdleCheck(pane, parent, rt); });
      });
  // Declared outside the locked block, so the replaced timer is destroyed after timersMu is
  // released.
  std::unique_ptr<base::Timer> old;  // a check running now replaces itself
  {
    std::lock_guard lock(team_->timersMu);
    old = std::exchange(team_->idleTimers[pane], std::move(t));
  }
}

void Workspace::structuredIdleCheck(const std::string& pane, const std::string& parent,
                                    const std::weak_ptr<PaneRuntime>& armed) {
  PaneRef p = Pane(pane);
  std::shared_ptr<PaneRuntime> rt = armed.lock();
  // A pane restarted during the wait has another runtime, and the idle time measured for the old
  // one says nothing about it.
  const bool live = p && rt && storedRuntime(*p) == rt;
  const bool idle = live && rt->Status().first == session::Status::kIdle;
  if (!idle) {
    if (p) {
      std::unique_lock lock(mu_);
      // Lets the next idle change arm a new check. turnSeen is left set, so a turn still going on
      // is reported when it ends.
      p->idleArmed = false;
    }
    return;
  }
  // The pane may have worked and gone idle again during the wait. With a dwell of 5 s, armed at 0
  // s and idle anew from 4 s, the check at 5 s finds 1 s and arms again; the one at 10 s finds 6 s
  // and reports. idleArmed stays set throughout.
  if (clock_.Now() - rt->StatusSince() < team_->dwell) {
    armStructuredIdle(pane, parent, rt);
    return;
  }
  bool seen = false;
  {
    std::unique_lock lock(mu_);
    p->idleArmed = false;
    // Taking the mark and clearing it in one step makes one report per turn; the next needs a new
    // working status first.
    seen = std::exchange(p->turnSeen, false);
  }
  if (seen) {
    notifyParent(p, parent,
                 "finished its turn and is idle; its report is in `quillmoor inbox` if it sent "
                 "one, and `quillmoor task list` shows its task");
  }
}

void Workspace::noteExit(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p) return;
  std::string parent = p->Parent;
  std::shared_ptr<session::Session> sess = SessionOf(p);
  if (parent.empty() || !sess) return;
  // A pane closed by the user or the program is not reported as exited.
  if (!sess->Exited() || sess->Closing()) return;
  {
    std::unique_lock lock(mu_);
    // The reported session is remembered, not a flag, so a restarted pane can report again.
    // noteFinished uses the same mark, so closing a pane whose exit was told adds nothing.
    if (p->exitReported.lock() == sess) return;
    p->exitReported = sess;
  }
  std::string failure = sess->ExitFailure();
  // A process ended by a signal, or whose end could not be read, is told in
  // the session's own words ("was killed", "exited with an error: ...").
  std::string what = failure.empty()                   ? "exited"
                     : failure.starts_with("exit code") ? "exited with " + failure
                                                        : failure;
  notifyParent(p, parent, what);
}

// Tells the parent that a helper was closed as finished, unless its exit was already told. Marking
// the session here also silences a later noteExit for it. The parent is passed in, not read from
// the child.
void Workspace::noteFinished(const PaneRef& child, const std::shared_ptr<session::Session>& sess,
                             const std::string& parent) {
  if (!team_ || !child) return;
  {
    std::unique_lock lock(mu_);
    if (parent.empty()) return;
    if (sess && child->exitReported.lock() == sess) return;
    child->exitReported = sess;
  }
  notifyParent(child, parent, "finished");
}

// The counterpart of noteStructured for panes with a session: a working status marks a turn, and
// the first idle one after it arms a check.
void Workspace::noteIdle(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p) return;
  std::shared_ptr<session::Session> sess = SessionOf(p);
  const std::string& parent = p->Parent;
  if (parent.empty() || !sess) return;
  idleReading r = readIdle(p);
  // Only a session that has reported hooks is followed, so for other agents no idle report is
  // made.
  if (!r.Eligible) return;
  if (r.Status == "working") {
    std::unique_lock lock(mu_);
    p->turnSeen = true;
    return;
  }
  if (r.Status != "idle") return;
  {
    std::unique_lock lock(mu_);
    if (!p->turnSeen || p->idleArmed) return;
    p->idleArmed = true;
  }
  armIdleReport(pane, parent, sess);
}

void Workspace::armIdleReport(const std::string& pane, const std::string& parent,
                              std::weak_ptr<session::Session> sess) {
  auto t = std::make_unique<base::Timer>(
      clock_, team_->dwell, [hooks = hooks_, pane, parent, sess] {
        hooks->withOwner([&](Workspace& ws) { ws.idleCheck(pane, parent, sess); });
      });
  std::unique_ptr<base::Timer> old;  // a check running now replaces itself
  {
    std::lock_guard lock(team_->timersMu);
    old = std::exchange(team_->idleTimers[pane], std::move(t));
  }
}

void Workspace::idleCheck(const std::string& pane, const std::string& parent,
                          const std::weak_ptr<session::Session>& armed) {
  PaneRef p = Pane(pane);
  std::shared_ptr<session::Session> sess = armed.lock();
  bool live = false;
  // A session being closed is no longer live here, so a pane on its way out is not also reported
  // as idle.
  if (p && sess) live = SessionOf(p) == sess && !sess->Closing();
  idleReading r = live ? readIdle(p) : idleReading{};
  if (!live || !r.Eligible || r.Status != "idle") {
    if (p) {
      std::unique_lock lock(mu_);
      p->idleArmed = false;
    }
    return;
  }
  if (r.IdleFor < team_->dwell) {
    armIdleReport(pane, parent, sess);
    return;
  }
  bool seen = false;
  {
    std::unique_lock lock(mu_);
    p->idleArmed = false;
    seen = std::exchange(p->turnSeen, false);
  }
  if (seen) {
    notifyParent(p, parent,
                 "finished its turn and is idle; its report is in `quillmoor inbox` if it sent "
                 "one, and `quillmoor task list` shows its task");
  }
}

base::Result<SendOutcome> Workspace::SendMessage(const std::string& pane, const std::string& target,
                                                 const std::string& text) {
  auto roster = Roster(pane);
  if (!roster) return base::Unexpected(roster.error());
  auto self =
      std::find_if(roster->begin(), roster->end(), [](const team::Member& m) { return m.Self; });
  // The roster holds only agent panes, so a shell does not find itself in it.
  if (self == roster->end()) {
    return base::Unexpected(base::Errorf(
        "pane {} is not an agent pane, so it is not part of the team and cannot send messages",
        pane));
  }
  team::Sender from{.Pane = self->Pane, .Role = self->Role, .Name = self->Label(), .User = false};
  return deliver(*roster, target, text, from);
}

// Sends the text to each member the target resolves to. If one of three inboxes refuses, the
// result is still a success, with two entries in Sent and one in Failed; it is an error only when
// nobody was reached.
base::Result<SendOutcome> Workspace::deliver(const std::vector<team::Member>& roster,
                                             const std::string& target, const std::string& text,
                                             const team::Sender& from) {
  auto resolved = team::Resolve(roster, target);
  if (!resolved) return base::Unexpected(resolved.error());
  SendOutcome out;
  for (const auto& m : *resolved) {
    auto msg = team_->inbox.Send(from, m.Pane, text);
    if (!msg) {
      // With a single recipient the store's own error is returned, without the label put before it
      // in a list of failures.
      if (resolved->size() == 1) return base::Unexpected(msg.error());
      out.Failed.push_back(fmt::format("{}: {}", m.Label(), msg.error().Text()));
      continue;
    }
    // Notifies tells the sender whether the recipient can hear of the message through a hook
    // reply; when false, the message is in the inbox all the same.
    out.Sent.push_back(workspace::Sent{
        .ID = msg->ID, .Pane = m.Pane, .To = m.Label(), .Notifies = notifiable(m.Pane)});
  }
  if (out.Sent.empty()) return base::Unexpected(base::Error::New(base::Join(out.Failed, "; ")));
  return out;
}

base::Result<std::vector<team::Message>> Workspace::Inbox(const std::string& pane, bool all) {
  if (!Pane(pane)) return base::Unexpected(notOpenHere(pane));
  return team_->inbox.List(pane, all);
}

base::Result<team::Message> Workspace::ReadMessage(const std::string& pane, int64_t id) {
  if (!Pane(pane)) return base::Unexpected(notOpenHere(pane));
  return team_->inbox.Read(pane, id);
}

int Workspace::Unread(const std::string& pane) {
  return team_->inbox.Unread(pane);
}

}  // namespace quillmoor::workspace
