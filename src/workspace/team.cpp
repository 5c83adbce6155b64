// The workspace's side of the team: the one message store of the instance
// with its two files, which agent panes form a project's team, sending on an
// agent pane's behalf, and the inbox of a pane.
//
// messages.json is rewritten whole after every change of any inbox, and
// team-events.jsonl after every recorded event; a failed write is left for
// the next change to repeat. A file that cannot be read at start is never
// written over (the team files set it aside first).

#include <algorithm>
#include <set>

#include "base/text.h"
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

void Workspace::initTeam() {
  auto t = std::make_shared<teamState>(&clock_);
  team_ = t;
  std::weak_ptr<Hooks> hooks = hooks_;
  auto wakeWindows = [hooks] {
    if (auto h = hooks.lock()) {
      if (auto fn = h->wake.load(); fn && *fn) (*fn)();
    }
  };
  t->inbox.OnChange(wakeWindows);

  auto messages = team::MessagesPath();
  auto events = team::EventsPath();
  if (!messages || !events) return;  // in memory only
  // A file that could not be read, or does not decode, is set aside by the
  // team files before anything is written; the store then starts empty.
  (void)team::LoadMessages(t->inbox, *messages);
  t->eventsPath = *events;
  (void)team::LoadEvents(t->events, t->eventsPath);
  std::weak_ptr<teamState> weak = t;
  t->inbox.OnEvent([weak](const team::Event& ev) {
    auto s = weak.lock();
    if (!s) return;
    s->events.Append(ev);
    std::lock_guard lock(s->evMu);
    (void)team::SaveEvents(s->events, s->eventsPath);
  });
  t->inbox.OnChange([weak, wakeWindows, path = *messages] {
    wakeWindows();
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->saveMu);
    (void)team::SaveMessages(s->inbox, path);
  });
}

team::Store& Workspace::TeamStore() { return team_->inbox; }

bool Workspace::CallerMatches(const std::string& pane, const std::string& launch) const {
  std::shared_lock lock(mu_);
  auto it = panes_.find(pane);
  return it == panes_.end() || it->second->launch == launch;
}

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
    if (agents_only && !p->IsAgent()) continue;
    if (id != self) {
      std::string paneRoot = rootOf(*p);
      const store::ProjectGroup* other = groupOf(paneRoot);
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
  m.Status = statusWord(Runtime(p)->Status().first);
  m.Self = self;
  return m;
}

base::Result<std::vector<team::Member>> Workspace::Roster(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p) return base::Unexpected(notOpenHere(pane));
  std::vector<team::Member> out;
  for (const auto& q : projectPanes(rootOf(*p), pane, true))
    out.push_back(memberOf(q, q->ID == pane));
  return out;
}

bool Workspace::notifiable(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p || !p->IsAgent()) return false;
  auto spec = PaneAgentSpec(pane);
  if (!spec || !spec->Caps.Hooks) return false;
  auto s = SessionOf(p);
  return s != nullptr && s->HooksReported();
}

base::Result<SendOutcome> Workspace::SendMessage(const std::string& pane, const std::string& target,
                                                 const std::string& text) {
  auto roster = Roster(pane);
  if (!roster) return base::Unexpected(roster.error());
  auto self =
      std::find_if(roster->begin(), roster->end(), [](const team::Member& m) { return m.Self; });
  if (self == roster->end()) {
    return base::Unexpected(base::Errorf(
        "pane {} is not an agent pane, so it is not part of the team and cannot send messages",
        pane));
  }
  team::Sender from{.Pane = self->Pane, .Role = self->Role, .Name = self->Label(), .User = false};
  auto resolved = team::Resolve(*roster, target);
  if (!resolved) return base::Unexpected(resolved.error());
  SendOutcome out;
  std::vector<std::string> failed;
  for (const auto& m : *resolved) {
    auto msg = team_->inbox.Send(from, m.Pane, text);
    if (!msg) {
      if (resolved->size() == 1) return base::Unexpected(msg.error());
      out.Failed.push_back(fmt::format("{}: {}", m.Label(), msg.error().Text()));
      continue;
    }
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
  return static_cast<int>(team_->inbox.List(pane, false).size());
}

}  // namespace quillmoor::workspace
