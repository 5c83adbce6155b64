/*
 * Decides what an actor may do to a task and words the refusal when it may not. Capacities turns
 * the actor, the task and hasManager into a bit set; CheckMove looks up the wanted move in a fixed
 * table and compares that set with the row's, and Moves runs CheckMove over the rows that leave
 * the task's state. The functions change no task and share only constant tables, so a caller
 * checks first and makes the change itself.
 */
#include "tasks/rules.h"

#include <array>

namespace quillmoor::tasks {

namespace {

struct Capacity {
  uint8_t bit;
  std::string_view isFor;
  std::string_view youAre;
};

// The order of these rows is the order of the words in every sentence built from a Who. The two
// wordings differ only for the reviewer bit.
constexpr std::array<Capacity, 4> kCapacities = {{
    {Who::kManager, "a manager", "a manager"},
    {Who::kOwner, "the owner", "the owner"},
    {Who::kCreator, "the creator", "the creator"},
    {Who::kReviewer, "a reviewer or a tester", "a reviewer or tester"},
}};

constexpr uint8_t M = Who::kManager, O = Who::kOwner, C = Who::kCreator, R = Who::kReviewer;

std::vector<std::string> names(const Who& w, bool isFor) {
  std::vector<std::string> out;
  for (const auto& c : kCapacities) {
    if (w.Has(c.bit)) out.emplace_back(isFor ? c.isFor : c.youAre);
  }
  return out;
}

// hasManager matters only to a pane without a role, which loses the manager's rights once a live
// manager exists. A pane with another role, such as "worker", does not gain them when there is
// none.
bool isManager(const Actor& a, bool hasManager) {
  return a.User || a.Role == "manager" || (a.Role.empty() && !hasManager);
}


}  // namespace

std::string list(const std::vector<std::string>& words, std::string_view join) {
  // Both short cases must leave early: end() - 1 is not valid on an empty vector, and a single
  // word would be printed after a stray joining word.
  if (words.empty()) return "";
  if (words.size() == 1) return words[0];
  std::vector<std::string> head(words.begin(), words.end() - 1);
  return fmt::format("{} {} {}", base::Join(head, ", "), join, words.back());
}

std::string Who::String() const { return list(names(*this, true), "or"); }

std::string Who::held() const {
  if (bits == 0) return "you have no part in this task";
  return fmt::format("you are {} of this task", list(names(*this, false), "and"));
}

// Row order is visible outside: refusals list destinations in it and Moves returns them in it.
// Each pair of states has one row; with two, CheckMove would use the later one. The closed states,
// done and cancelled, each have a single way out, and it needs a note.
const std::vector<MoveRule>& MoveTable() {
  static const std::vector<MoveRule> table = {
      {kPlanned, kAssigned, {M}, false},
      {kPlanned, kInProgress, {M | O}, false},
      {kPlanned, kBlocked, {M | O}, false},
      {kPlanned, kCancelled, {M | C}, false},
      {kAssigned, kPlanned, {M}, false},
      {kAssigned, kInProgress, {M | O}, false},
      {kAssigned, kBlocked, {M | O}, false},
      {kAssigned, kCancelled, {M | C}, false},
      {kInProgress, kInReview, {M | O}, false},
      {kInProgress, kDone, {M}, false},
      {kInProgress, kBlocked, {M | O}, false},
      {kInProgress, kCancelled, {M | C}, false},
      {kInReview, kInProgress, {M | O | R}, true},
      {kInReview, kDone, {M | R}, false},
      {kInReview, kBlocked, {M | O}, false},
      {kInReview, kCancelled, {M | C}, false},
      {kBlocked, kPlanned, {M}, false},
      {kBlocked, kAssigned, {M}, false},
      {kBlocked, kInProgress, {M | O}, false},
      {kBlocked, kCancelled, {M | C}, false},
      {kDone, kInProgress, {M}, true},
      {kCancelled, kPlanned, {M}, true},
  };
  return table;
}

Who Capacities(const Actor& actor, bool hasManager, const Task& task) {
  Who w;
  if (isManager(actor, hasManager)) w.bits |= Who::kManager;
  // Ownership covers an unclaimed task meant for the actor's role, which lets a pane of that role
  // start it.
  if (IsMine(task, actor)) w.bits |= Who::kOwner;
  // Without the test for an empty pane, an actor with no pane would count as the creator of a task
  // whose creator had none either.
  if (!actor.Pane.empty() && actor.Pane == task.Creator.Pane) w.bits |= Who::kCreator;
  if (actor.Role == "reviewer" || actor.Role == "tester") w.bits |= Who::kReviewer;
  return w;
}

// The order of the checks decides which refusal is read: same state, no such move, wrong capacity,
// missing note, no owner. An actor is asked for a note only once the move is known to be open to
// it.
base::Status CheckMove(std::string_view to, const Actor& actor, bool hasManager, const Task& task,
                       std::string_view note) {
  if (task.State == to) return fail(fmt::format("{} is already {}", task.ID, task.State));
  const MoveRule* row = nullptr;
  std::vector<std::string> destinations;
  for (const auto& r : MoveTable()) {
    if (r.From != task.State) continue;
    destinations.emplace_back(r.To);
    if (r.To == to) row = &r;
  }
  if (row == nullptr) {
    return fail(fmt::format("{} is {} and cannot go straight to {}; from {} it can go to {}",
                            task.ID, task.State, to, task.State, base::Join(destinations, ", ")));
  }
  Who held = Capacities(actor, hasManager, task);
  // One shared bit is enough. An owner (2) passes a row for manager or owner (3), since 2 & 3 is
  // 2, but not a row for the manager alone, since 2 & 1 is 0.
  if ((held.bits & row->Allowed.bits) == 0) {
    return fail(fmt::format("moving {} from {} to {} is for {}; {}", task.ID, task.State, to,
                            row->Allowed.String(), held.held()));
  }
  if (row->NeedNote && base::TrimSpace(note).empty()) {
    return fail(fmt::format("moving {} from {} to {} needs a note that says why: add -note <text>",
                            task.ID, task.State, to));
  }
  if (to == kAssigned && !task.Owned()) {
    return fail(
        fmt::format("{} has no owner; `quillmoor task assign {} <role|name|pane>` assigns it",
                    task.ID, task.ID));
  }
  return base::Ok();
}

std::vector<Allowed> Moves(const Actor& actor, bool hasManager, const Task& task) {
  std::vector<Allowed> out;
  for (const auto& r : MoveTable()) {
    if (r.From != task.State) continue;
    // The "x" satisfies the note check, so moves that need a note are still offered, and NeedNote
    // tells the caller to ask for one.
    if (CheckMove(r.To, actor, hasManager, task, "x")) {
      out.push_back(Allowed{std::string(r.To), r.NeedNote});
    }
  }
  return out;
}

base::Status CheckPrune(const Actor& actor, bool hasManager) {
  if (isManager(actor, hasManager)) return base::Ok();
  return fail("only the manager role prunes the board");
}

base::Status CheckAssign(const Actor& actor, bool hasManager, const Task& task) {
  // The state comes before the actor, so even the user is told to reopen a closed task first.
  if (!IsOpen(task.State)) {
    return fail(fmt::format("{} is {}; reopen it before assigning it", task.ID, task.State));
  }
  if (isManager(actor, hasManager)) return base::Ok();
  return fail(
      fmt::format("only the manager role assigns tasks; ask the manager to assign {}", task.ID));
}

base::Status CheckEdit(const Actor& actor, bool hasManager, const Task& task) {
  if (!IsOpen(task.State)) {
    return fail(fmt::format("{} is {}; reopen it before changing it", task.ID, task.State));
  }
  Who w = Capacities(actor, hasManager, task);
  // Has is true when at least one bit of the mask is held, so any of the three capacities will do.
  if (w.Has(Who::kManager | Who::kOwner | Who::kCreator)) return base::Ok();
  return fail(
      fmt::format("only the owner, the creator or the manager role may change {}", task.ID));
}

}  // namespace quillmoor::tasks
