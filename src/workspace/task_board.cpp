// The workspace's side of the task board: which board a pane uses, who acts
// in a request, whether the team has a manager, and one task request from
// its checks through the board operation to the notices it sends.
//
// The actor and the roster are taken on the command loop; the board
// operation itself runs on the caller's thread, since the board reads and
// writes its file under its own locks (and may wait for another process's
// turn), which the loop must never wait for.

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "tasks/board.h"
#include "tasks/rules.h"
#include "tasks/text.h"
#include "team/text.h"
#include "workspace/baton.h"
#include "workspace/internal.h"
#include "workspace/team_state.h"

namespace quillmoor::workspace {

namespace {

// "20260102-150405-a1b2c3": the form of a baton's id.
bool batonIDForm(std::string_view id) {
  // The parts are 8 digits, a dash, 6 digits, a dash and 6 hexadecimal digits in lower case, 22
  // characters in all. The length is tested first so that reading positions 8 and 15 stays in
  // range. Only the form is checked, not whether the date exists.
  if (id.size() != 22 || id[8] != '-' || id[15] != '-') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 15) continue;
    bool digit = c >= '0' && c <= '9';
    if (i < 15 ? !digit : !(digit || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A live member in the role manager (the asking pane included).
bool hasManager(const std::vector<team::Member>& roster) {
  return std::any_of(roster.begin(), roster.end(),
                     [](const team::Member& m) { return m.Role == "manager" && !m.Exited(); });
}

// list, add and prune work without an ID. A new operation that acts on one task has to be named
// here, or it runs with an empty id.
bool needsID(std::string_view op) {
  return op == "note" || op == "show" || op == "baton" || op == "assign" || op == "branch" ||
         op == "status";
}

}  // namespace

// Boards are keyed by the main checkout, so a project and its worktrees share one board. The lock
// covers lookup and creation together, so two threads asking at once get the same board, and it is
// released before any board operation.
std::shared_ptr<tasks::Board> Workspace::BoardOf(const std::string& root) {
  std::string main = tasks::MainCheckout(root);
  std::string key = pathKey(main);
  std::lock_guard lock(team_->boardsMu);
  auto& slot = team_->boards[key];
  if (!slot) slot = std::make_shared<tasks::Board>(main);
  return slot;
}

base::Result<TaskCaller> Workspace::TaskCallerOf(const std::string& pane) {
  auto roster = Roster(pane);
  if (!roster) return base::Unexpected(roster.error());
  auto self = std::find_if(roster->begin(), roster->end(),
                           [&](const team::Member& m) { return m.Self && m.Pane == pane; });
  if (self == roster->end()) {
    return base::Unexpected(base::Errorf(
        "pane {} is not an agent pane, so it is not part of the team and cannot use the task "
        "board",
        pane));
  }
  TaskCaller who;
  who.Actor = tasks::Actor{.Pane = pane, .Role = self->Role, .Name = self->Label(), .User = false};
  std::string root = RootOf(pane);
  // Projects in a group share the board of the group's primary project; a group without one leaves
  // the project its own board.
  if (const store::ProjectGroup* g = groupOf(root); g != nullptr && !g->Primary.empty()) {
    root = g->Primary;
  }
  who.BoardRoot = root;
  who.Roster = std::move(*roster);
  return who;
}

base::Result<TaskReply> Workspace::RunTask(const TaskCaller& who, const hooks::TaskRequest& req) {
  const std::string& op = req.Op;
  // An operation must be in this list and have its own branch below: the last else takes whatever
  // is left as baton.
  static const std::vector<std::string_view> kOps = {"add",  "list",   "show",  "assign", "status",
                                                     "note", "branch", "baton", "prune"};
  if (std::find(kOps.begin(), kOps.end(), op) == kOps.end()) {
    return base::Unexpected(
        base::Errorf("unknown task operation {}", base::Quote(team::PlainText(op, 64))));
  }
  std::string id;
  if (needsID(op)) {
    auto parsed = tasks::ParseID(req.ID);
    if (!parsed) return base::Unexpected(parsed.error());
    id = *parsed;
  }
  // Judged by the roster in who, as it was when the caller was looked up; a manager that joined or
  // exited since makes no difference here.
  const bool manager = hasManager(who.Roster);
  std::shared_ptr<tasks::Board> board = BoardOf(who.BoardRoot);
  TaskReply reply;

  if (op == "list") {
    tasks::Filter f;
    std::string state = base::TrimSpace(req.State);
    if (base::ToLowerASCII(state) == "all") {
      f.All = true;
    } else if (!state.empty()) {
      auto parsed = tasks::ParseState(state);
      if (!parsed) return base::Unexpected(parsed.error());
      f.State = *parsed;
    }
    f.All = f.All || req.All;
    if (!req.Role.empty()) {
      auto role = tasks::CleanRole(req.Role);
      if (!role) return base::Unexpected(role.error());
      f.Role = *role;
    }
    f.Mine = req.Mine;
    f.Me = who.Actor;
    auto listing = board->List(f);
    if (!listing) return base::Unexpected(listing.error());
    reply.Tasks = std::move(listing->Tasks);
    reply.Hidden = listing->Hidden;
    return reply;
  }
  if (op == "show") {
    auto task = board->Get(id);
    if (!task) return base::Unexpected(task.error());
    reply.Task = std::move(*task);
    return reply;
  }
  if (op == "prune") {
    // A request with 0 days prunes with 30; other values are passed on as they are.
    auto pruned = board->Prune(who.Actor, manager, req.Days == 0 ? 30 : req.Days);
    if (!pruned) return base::Unexpected(pruned.error());
    reply.Pruned = *pruned;
    return reply;
  }

  // Each branch below fills change with its result, and the common end turns it into notices and a
  // reply. list, show and prune have returned by now, so they notify nobody.
  base::Result<tasks::Change> change;
  if (op == "add") {
    if (!req.Role.empty()) {
      auto role = agents()->CheckRole(base::ToLowerASCII(base::TrimSpace(req.Role)));
      if (!role) return base::Unexpected(role.error());
    }
    change = board->Add(
        who.Actor,
        tasks::NewTask{
            .Title = req.Title, .Body = req.Body, .Role = req.Role, .Branch = req.Branch});
  } else if (op == "note") {
    change = board->AddNote(who.Actor, id, req.Text);
  } else if (op == "assign") {
    // A made-up planned task, so that the right to assign is judged before the target is looked
    // up: a caller who may not assign hears that, and not an error about the target. Assign then
    // gets the same actor and manager flag for the stored task.
    tasks::Task probe;
    probe.ID = id;
    probe.State = std::string(tasks::kPlanned);
    if (auto may = tasks::CheckAssign(who.Actor, manager, probe); !may) {
      return base::Unexpected(may.error());
    }
    auto to = tasks::ResolveAssignee(who.Roster, agents()->RoleIDs(), req.Target);
    if (!to) return base::Unexpected(to.error());
    change = board->Assign(who.Actor, manager, id, *to);
  } else if (op == "status") {
    auto state = tasks::ParseState(req.State);
    if (!state) return base::Unexpected(state.error());
    change = board->SetState(who.Actor, manager, id, *state, req.Note);
  } else if (op == "branch") {
    change = board->SetBranch(who.Actor, manager, id, req.Branch);
  } else {  // baton
    std::string baton = base::TrimSpace(req.Baton);
    // The form is checked before the id goes into a path: it lets only digits, a to f and dashes
    // through, so no slash or dot can lead to another folder.
    if (!batonIDForm(baton)) {
      return base::Unexpected(
          base::Errorf("{} is not a baton id; `quillmoor baton list` shows them",
                       base::Quote(team::PlainText(req.Baton, 64))));
    }
    // Without a state directory there is no store to look in, and the id is
    // taken as given.
    if (std::string path = batonPath(baton); !path.empty() && !base::Stat(path)) {
      return base::Unexpected(base::Errorf(
          "no baton {} on this machine; `quillmoor baton list` shows them", baton));
    }
    change = board->SetBaton(who.Actor, manager, id, baton);
  }
  if (!change) return base::Unexpected(change.error());
  // Sent only after the board has taken the change, so a refused one tells nobody. It has to stay
  // above the move of change->Task at the end, since Notices is given the whole change.
  reply.Told = tasks::Deliver(team_->inbox, tasks::Notices(who.Actor, *change, who.Roster));
  if (!change->Overrode.empty()) {
    reply.Warning = fmt::format(
        "{} was in progress under {}, who no longer owns it; assign a task before its owner "
        "starts it",
        change->Task.ID, team::PlainText(change->Overrode, 64));
  }
  reply.Task = std::move(change->Task);
  return reply;
}

}  // namespace quillmoor::workspace
