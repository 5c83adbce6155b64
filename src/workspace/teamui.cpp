// The Team panel's operations: one project's team as the window reads and
// steers it. Everything runs on the command loop, and whatever the user does
// here is done as the user at the window, who passes every manager check.

#include <algorithm>

#include "base/text.h"
#include "workspace/internal.h"
#include "workspace/team_state.h"

namespace quillmoor::workspace {

namespace {

// CloseFinishedIn holds a request to this many ids and refuses a longer one whole.
constexpr size_t kMaxCloseAtOnce = 100;

// The result points into members, so it holds only while that vector is alive and unchanged.
// nullptr means that no member has the pane.
const team::Member* memberWithPane(const std::vector<team::Member>& members,
                                   const std::string& pane) {
  auto it = std::find_if(members.begin(), members.end(),
                         [&](const team::Member& m) { return m.Pane == pane; });
  return it == members.end() ? nullptr : &*it;
}

}  // namespace

// An empty root stands for the active project. The answer is the root as OpenRootFor returns it,
// which the other operations use from here on instead of the caller's spelling.
base::Result<std::string> Workspace::TeamRoot(const std::string& root) {
  std::string want = root.empty() ? active_root_ : root;
  auto [open, found] = OpenRootFor(want);
  if (!found) return base::Unexpected(base::Errorf("no project is open at {}", want));
  return open;
}

base::Result<std::vector<team::Member>> Workspace::TeamMembers(const std::string& root) {
  auto r = TeamRoot(root);
  if (!r) return base::Unexpected(r.error());
  return rosterOf(*r, "");
}

base::Result<std::vector<Workspace::PaneRef>> Workspace::TeamPanes(const std::string& root) {
  auto r = TeamRoot(root);
  if (!r) return base::Unexpected(r.error());
  return projectPanes(*r, "", false);
}

// Takes mu_ shared and leaves the count to helpersBelow. Code that already holds mu_ must not come
// through here, since the same thread would then lock it twice.
int Workspace::HelpersBelow(const std::string& pane) const {
  std::shared_lock lock(mu_);
  return helpersBelow(pane);
}

// A project in a group with a Primary shares the Primary's board. Without a group, or with an
// empty Primary, it uses the board of its own root.
base::Result<std::shared_ptr<tasks::Board>> Workspace::TeamBoard(const std::string& root) {
  auto r = TeamRoot(root);
  if (!r) return base::Unexpected(r.error());
  std::string board_root = *r;
  if (const store::ProjectGroup* g = groupOf(board_root); g != nullptr && !g->Primary.empty()) {
    board_root = g->Primary;
  }
  return BoardOf(board_root);
}

base::Result<TaskReply> Workspace::UserTask(const std::string& root,
                                            const hooks::TaskRequest& req) {
  auto r = TeamRoot(root);
  if (!r) return base::Unexpected(r.error());
  TaskCaller who;
  who.Actor = tasks::Actor{.Pane = "", .Role = "", .Name = "the user", .User = true};
  // The roster is asked for with the project's own root, even when the board below turns out to be
  // the Primary's.
  who.Roster = rosterOf(*r, "");
  who.BoardRoot = *r;
  if (const store::ProjectGroup* g = groupOf(*r); g != nullptr && !g->Primary.empty()) {
    who.BoardRoot = g->Primary;
  }
  return RunTask(who, req);
}

base::Result<SendOutcome> Workspace::UserMessage(const std::string& root, const std::string& target,
                                                 const std::string& text) {
  auto r = TeamRoot(root);
  if (!r) return base::Unexpected(r.error());
  return deliver(rosterOf(*r, ""), target, text, team::UserSender());
}

// Asks the inbox for the messages of the panes on the current roster. The pane ids are copied out
// first, because the roster itself is moved into the result at the end.
base::Result<Workspace::TeamMail> Workspace::TeamMessages(const std::string& root) {
  auto members = TeamMembers(root);
  if (!members) return base::Unexpected(members.error());
  std::vector<std::string> panes;
  for (const auto& m : *members) panes.push_back(m.Pane);
  TeamMail out;
  out.Messages = team_->inbox.Messages(panes);
  out.Members = std::move(*members);
  return out;
}

base::Result<team::Message> Workspace::UserSeeMessage(const std::string& root,
                                                      const std::string& pane, int64_t id) {
  auto members = TeamMembers(root);
  if (!members) return base::Unexpected(members.error());
  // The pane id comes from the caller, so it is checked against this project's roster first.
  // Without that, a message in another project's inbox could be marked as seen from here.
  if (memberWithPane(*members, pane) == nullptr) {
    return base::Unexpected(
        base::Errorf("pane {} is not an agent pane of this project", base::Quote(pane)));
  }
  auto seen = team_->inbox.MarkSeen(pane, id);
  if (!seen) {
    return base::Unexpected(base::Errorf("no message #{} in the inbox of pane {}", id, pane));
  }
  return seen;
}

// Takes no root: the number belongs to the one inbox that all projects share.
uint64_t Workspace::TeamMessageRev() const { return team_->inbox.Rev(); }

// Works through the ids one by one against a roster read once at the start. A pane that fails a
// check is put in Refused with its reason and the rest go on, so one refusal does not stop the
// others.
base::Result<Workspace::ClosedFinished> Workspace::CloseFinishedIn(
    const std::string& root, const std::vector<std::string>& panes) {
  auto members = TeamMembers(root);
  if (!members) return base::Unexpected(members.error());
  if (panes.size() > kMaxCloseAtOnce) {
    return base::Unexpected(
        base::Errorf("at most {} panes are closed at once", kMaxCloseAtOnce));
  }
  ClosedFinished out;
  for (const auto& id : panes) {
    const team::Member* m = memberWithPane(*members, id);
    if (m == nullptr) {
      out.Refused.push_back(id + ": not an agent pane of this project");
      continue;
    }
    if (PaneLocked(id)) {
      out.Refused.push_back(m->Label() + ": locked");
      continue;
    }
    // Asked again for each pane right before closing it, since it may have started work after the
    // caller made its list.
    if (!paneFinished(id)) {
      out.Refused.push_back(m->Label() + ": not finished any more");
      continue;
    }
    PaneRef p = Pane(id);
    std::shared_ptr<session::Session> sess;
    std::string parent;
    {
      // The session and the parent are copied while the pane is still open, because noteFinished
      // needs them after the close. The lock ends with this block, before ClosePaneByID runs.
      std::shared_lock lock(mu_);
      sess = p->Sess;
      parent = p->Parent;
    }
    // A pane that ClosePaneByID reports as not closed is neither counted nor listed in Refused,
    // and noteFinished is not called for it.
    if (!ClosePaneByID(id)) continue;
    noteFinished(p, sess, parent);
    ++out.Closed;
  }
  return out;
}

}  // namespace quillmoor::workspace
