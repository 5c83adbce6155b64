/*
 * Carries out the board's operations: input is checked and tidied first, then a lambda is handed
 * to update for a change or to view for a read. The move rules run inside the lambda, against the
 * task as just loaded, and an error returned there leaves the file unwritten. Changes to one
 * existing task go through changeTask, which finds it, lets an edit lambda alter it in place and
 * copies the result into the answer. Each such edit reads the clock once, so the task's Updated
 * and the event or note it adds carry the same time. Answers are filled through captured
 * references and returned only after update or view succeeds.
 */
#include <limits>
#include <vector>

#include "tasks/board.h"
#include "tasks/file_form.h"
#include "tasks/rules.h"
#include "tasks/text.h"

namespace quillmoor::tasks {

namespace {


// Makes room for one more item, so it must run before the push: it cuts from the front until max -
// 1 are left. With max 100, a list of 100 loses 1 and a list of 120 loses 21. max must be at least
// 1, since max - 1 would wrap around at 0.
void keepNewest(auto& items, size_t max) {
  if (items.size() >= max) items.erase(items.begin(), items.end() - static_cast<long>(max - 1));
}

// Leaves Updated and the history alone; the caller sets those.
void addNote(Task& t, const Actor& actor, const base::Time& now, const std::string& text) {
  keepNewest(t.Notes, kMaxNotes);
  t.Notes.push_back(Note{actor, now, text});
}

void addHistory(Task& t, const Actor& actor, const base::Time& now, std::string what) {
  keepNewest(t.History, kMaxHistory);
  t.History.push_back(Event{actor, now, std::move(what)});
}

// The task with that id, in a board file or a const one.
template <typename File>
auto find(File& f, const std::string& id) -> base::Result<decltype(&f.Tasks.front())> {
  // The pointer given back leads into f.Tasks, so it holds only until that vector grows, shrinks
  // or goes away.
  for (auto& t : f.Tasks) {
    if (t.ID == id) return &t;
  }
  return fail(fmt::format(
      "no task {} on this project's board; `quillmoor task list -state all` lists them", id));
}

// Removes the finished task changed longest ago (the lower id number on a
// tie); false when every task is open.
bool dropOldestFinished(BoardFile& f) {
  // end() stands for "no finished task seen yet".
  auto oldest = f.Tasks.end();
  for (auto it = f.Tasks.begin(); it != f.Tasks.end(); ++it) {
    if (IsOpen(it->State)) continue;
    // Ids are compared as numbers: on a tie T5 goes before T10, while a comparison as text would
    // pick T10.
    if (oldest == f.Tasks.end() || it->Updated < oldest->Updated ||
        (it->Updated == oldest->Updated && idNumber(it->ID) < idNumber(oldest->ID))) {
      oldest = it;
    }
  }
  if (oldest == f.Tasks.end()) return false;
  f.Tasks.erase(oldest);
  return true;
}

}  // namespace

// ---- Operations ----

base::Result<Change> Board::Add(const Actor& actor, const NewTask& in) {
  // The fields are checked before update, so bad input is refused without reading the board.
  auto title = CleanTitle(in.Title);
  if (!title) return base::Unexpected(title.error());
  auto body = CleanBody(in.Body);
  if (!body) return base::Unexpected(body.error());
  std::string role, branch;
  // An empty role or branch is allowed and stays empty; only a given one has to pass its check.
  if (!in.Role.empty()) {
    auto r = CleanRole(in.Role);
    if (!r) return base::Unexpected(r.error());
    role = *r;
  }
  if (!in.Branch.empty()) {
    auto b = CleanBranch(in.Branch);
    if (!b) return base::Unexpected(b.error());
    branch = *b;
  }
  Change change;
  auto done = update([&](Loaded& b) -> base::Status {
    BoardFile& f = b.file;
    // The drop is tried only on a full board and changes just the loaded copy, so if the id check
    // below refuses, the dropped task is still in the file.
    if (f.Tasks.size() >= static_cast<size_t>(kMaxTasks) && !dropOldestFinished(f)) {
      return fail(fmt::format(
          "the board holds {} tasks, all of them open, which is the most it takes; finish or "
          "cancel some, then `quillmoor task prune` removes old finished ones",
          kMaxTasks));
    }
    // Without this stop the increment below would overflow a signed number.
    if (f.Next == std::numeric_limits<int64_t>::max()) {
      return fail("the board has given out every task id it can count to");
    }
    base::Time at = now();
    Task t;
    t.ID = fmt::format("T{}", f.Next);
    t.Title = *title;
    t.Body = *body;
    t.OwnerRole = role;
    t.Branch = branch;
    t.Creator = actor;
    t.State = kPlanned;
    t.Created = at;
    t.Updated = at;
    addHistory(t, actor, at, "added the task");
    // Next is stored with the board, so an id stays used after its task is gone: a Next of 8 gives
    // T8 and leaves 9.
    ++f.Next;
    // Copied into the board first, because the answer takes t by move below.
    f.Tasks.push_back(t);
    change = Change{};
    change.Kind = "added";
    change.Task = std::move(t);
    return base::Ok();
  });
  if (!done) return base::Unexpected(done.error());
  return change;
}

base::Result<int> Board::Prune(const Actor& actor, bool hasManager, int64_t days) {
  // The role is checked before the age, so an actor who may not prune hears that first, whatever
  // the number.
  if (auto ok = CheckPrune(actor, hasManager); !ok) return base::Unexpected(ok.error());
  if (days < 0) return fail("the age in days cannot be negative");
  int removed = 0;
  auto done = update([&](Loaded& b) -> base::Status {
    // Reset inside the lambda, so the count would stay right even if the lambda ran more than
    // once.
    removed = 0;
    base::Time cutoff = now();
    // An age reaching back before the year 1 leaves nothing old enough.
    if (days > (cutoff.unix_sec - base::Time::kZeroUnix) / 86400)
      return base::Unexpected(nothingToWrite());
    // The check above bounds days by division, so this product cannot overflow even when the
    // caller passes the largest integer.
    cutoff.unix_sec -= days * 86400;
    auto& tasks = b.file.Tasks;
    std::vector<Task> kept;
    kept.reserve(tasks.size());
    for (auto& t : tasks) {
      // The comparison is strict: a task changed exactly at the cutoff stays, so with days 0 one
      // finished at this very instant is kept.
      if (!IsOpen(t.State) && t.Updated < cutoff) {
        ++removed;
      } else {
        kept.push_back(std::move(t));
      }
    }
    // Put back before the early return below, because the loop has moved the kept tasks out of the
    // old vector.
    tasks = std::move(kept);
    // update takes this answer as success without a write, so Prune returns 0 and not an error.
    if (removed == 0) return base::Unexpected(nothingToWrite());
    return base::Ok();
  });
  if (!done) return base::Unexpected(done.error());
  return removed;
}

base::Result<Listing> Board::List(const Filter& filter) {
  Listing out;
  auto done = view([&](const BoardFile& f) {
    for (const auto& t : f.Tasks) {
      // A state filter overrides All and counts nothing as hidden, even when it asks for finished
      // tasks.
      if (!filter.State.empty()) {
        if (t.State != filter.State) continue;
      } else if (!filter.All && !IsOpen(t.State)) {
        // Counted before the role and owner filters, so Hidden covers the finished tasks of the
        // whole board, not just those the other filters would match.
        ++out.Hidden;
        continue;
      }
      if (!filter.Role.empty() && t.OwnerRole != filter.Role) continue;
      if (filter.Mine && !IsMine(t, filter.Me)) continue;
      out.Tasks.push_back(t);
    }
  });
  if (!done) return base::Unexpected(done.error());
  // Sorted by number, since as text T10 would come before T2.
  std::stable_sort(out.Tasks.begin(), out.Tasks.end(),
                   [](const Task& a, const Task& b) { return idNumber(a.ID) < idNumber(b.ID); });
  return out;
}

base::Result<Task> Board::Get(const std::string& id) {
  // A placeholder that the lambda replaces with the task or the "no task" error; if view itself
  // fails, its error is returned instead.
  base::Result<Task> out = fail("");
  auto done = view([&](const BoardFile& f) {
    auto t = find(f, id);
    if (t) {
      out = **t;
    } else {
      out = base::Unexpected(t.error());
    }
  });
  if (!done) return base::Unexpected(done.error());
  return out;
}

base::Result<Change> Board::changeTask(const std::string& id, std::string kind,
                                       const std::function<base::Status(Task&, Change&)>& edit) {
  Change change;
  auto done = update([&](Loaded& b) -> base::Status {
    auto found = find(b.file, id);
    if (!found) return base::Unexpected(found.error());
    // A reference into the loaded board, so whatever edit changes here is what update writes.
    Task& t = **found;
    change = Change{};
    change.Kind = kind;
    if (auto ok = edit(t, change); !ok) return ok;
    // Copied after edit, so the answer shows the task as it is stored.
    change.Task = t;
    return base::Ok();
  });
  if (!done) return base::Unexpected(done.error());
  return change;
}

base::Result<Change> Board::Assign(const Actor& actor, bool hasManager, const std::string& id,
                                   const Assignee& to) {
  return changeTask(id, "assigned", [&](Task& t, Change& change) -> base::Status {
    if (auto ok = CheckAssign(actor, hasManager, t); !ok) return ok;
    change.From = t.State;
    // Only taking started work from a particular pane counts as overriding. The label has to be
    // built before the owner fields are replaced, or it would name the new owner.
    if (t.State == kInProgress && !t.OwnerPane.empty() && t.OwnerPane != to.Pane) {
      change.Overrode = fmt::format("{} (pane {})", OwnerLabel(t), t.OwnerPane);
    }
    t.OwnerPane = to.Pane;
    t.OwnerRole = to.Role;
    t.OwnerName = to.Name;
    if (t.State == kPlanned) t.State = kAssigned;
    base::Time at = now();
    t.Updated = at;
    // Built after the owner fields are set, so the event names the new owner.
    addHistory(t, actor, at, "assigned the task to " + OwnerLabel(t));
    return base::Ok();
  });
}

base::Result<Change> Board::SetState(const Actor& actor, bool hasManager, const std::string& id,
                                     std::string_view state, std::string_view note) {
  std::string text;
  // A blank note means a move without one, so it must not reach CleanNote, which would refuse it.
  if (!base::TrimSpace(note).empty()) {
    auto clean = CleanNote(note);
    if (!clean) return base::Unexpected(clean.error());
    text = *clean;
  }
  return changeTask(id, "moved", [&](Task& t, Change& change) -> base::Status {
    // Checked before the claim below, so the rules see the owner the task had and not the actor
    // who is about to become it.
    if (auto ok = CheckMove(state, actor, hasManager, t, text); !ok) return ok;
    change.From = t.State;
    change.Note = text;
    // A claim needs a task set aside for a role with no pane on it, and an actor in a pane of that
    // same role. Others may still start the task if the rules allow it, but they do not become its
    // owner.
    if (state == kInProgress && t.OwnerPane.empty() && !t.OwnerRole.empty() &&
        !actor.Pane.empty() && actor.Role == t.OwnerRole) {
      t.OwnerPane = actor.Pane;
      t.OwnerName = actor.Name;
      change.Claimed = true;
    }
    base::Time at = now();
    std::string from = t.State;
    t.State = std::string(state);
    t.Updated = at;
    addHistory(t, actor, at, fmt::format("moved the task from {} to {}", from, t.State));
    if (!text.empty()) addNote(t, actor, at, text);
    return base::Ok();
  });
}

base::Result<Change> Board::AddNote(const Actor& actor, const std::string& id,
                                    std::string_view text) {
  auto clean = CleanNote(text);
  if (!clean) return base::Unexpected(clean.error());
  // No rule check and no history event, but Updated moves, so a note on a finished task also puts
  // off its pruning.
  return changeTask(id, "noted", [&](Task& t, Change& change) -> base::Status {
    base::Time at = now();
    addNote(t, actor, at, *clean);
    t.Updated = at;
    change.Note = *clean;
    return base::Ok();
  });
}

base::Result<Change> Board::SetBranch(const Actor& actor, bool hasManager, const std::string& id,
                                      std::string_view branch) {
  auto clean = CleanBranch(branch);
  if (!clean) return base::Unexpected(clean.error());
  return changeTask(id, "branch", [&](Task& t, Change&) -> base::Status {
    // Runs before any field is touched; it turns down a finished task, for one.
    if (auto ok = CheckEdit(actor, hasManager, t); !ok) return ok;
    base::Time at = now();
    t.Branch = *clean;
    t.Updated = at;
    addHistory(t, actor, at, "set the branch to " + *clean);
    return base::Ok();
  });
}

base::Result<Change> Board::SetBaton(const Actor& actor, bool hasManager, const std::string& id,
                                     const std::string& baton) {
  return changeTask(id, "baton", [&](Task& t, Change&) -> base::Status {
    if (auto ok = CheckEdit(actor, hasManager, t); !ok) return ok;
    base::Time at = now();
    t.Baton = baton;
    t.Updated = at;
    addHistory(t, actor, at, "pointed the task at baton " + baton);
    return base::Ok();
  });
}

base::Result<Counts> Board::Count(const Actor& actor) {
  Counts c;
  auto done = view([&](const BoardFile& f) {
    for (const auto& t : f.Tasks) {
      if (!IsOpen(t.State)) continue;
      ++c.Total;
      // Mine covers both the actor's own tasks and those open to its role; an empty owner pane
      // tells the second kind apart as Unclaimed.
      bool mine = IsMine(t, actor);
      if (mine) {
        ++c.Mine;
        if (t.OwnerPane.empty()) ++c.Unclaimed;
        if (t.State == kInProgress) ++c.MineActive;
      } else if (t.State == kInReview) {
        // Counts only reviews of tasks that are not the actor's, as it sits in the else branch.
        ++c.InReview;
      }
      // Stands outside the chain above and needs both pane and role empty: a task waiting for a
      // role is unclaimed, not unassigned.
      if (t.State == kPlanned && t.OwnerPane.empty() && t.OwnerRole.empty()) ++c.Unassigned;
    }
  });
  if (!done) return base::Unexpected(done.error());
  return c;
}

}  // namespace quillmoor::tasks
