// The records of a project's task board and the rules for what people and
// agents type into it.
//
// A task moves through seven states; an Actor is whoever acts on the board (an
// agent's pane, or the user at the window); a Change says what one board
// operation did, so that the right panes can be told. The field rules parse
// task ids and state names and clean titles, bodies, notes, roles and branch
// names, each with its limit and a refusal the agent can act on. Everything
// here is a plain value or a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quillmoor::tasks {

// A task's state, one of the seven below.
using State = std::string;

inline constexpr std::string_view kPlanned = "planned";
inline constexpr std::string_view kAssigned = "assigned";
inline constexpr std::string_view kInProgress = "in-progress";
inline constexpr std::string_view kInReview = "in-review";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kCancelled = "cancelled";

// The seven states in the order every list of states is shown in.
const std::vector<std::string>& States();

// Whether a task in this state is still open: every text but "done" and
// "cancelled" (a text that names no state included).
bool IsOpen(std::string_view state);

inline constexpr int kMaxTasks = 2000;
inline constexpr size_t kMaxNotes = 100;
inline constexpr size_t kMaxHistory = 50;
inline constexpr size_t kMaxTitleRunes = 200;
inline constexpr size_t kMaxTitleInputRunes = 800;
inline constexpr size_t kMaxBodyBytes = 16384;
inline constexpr size_t kMaxNoteBytes = 4096;
inline constexpr size_t kMaxBranchBytes = 200;

// Who acts on the board. The user at the window has no pane, the name
// "the user" and User set.
struct Actor {
  std::string Pane;
  std::string Role;
  std::string Name;
  bool User = false;

  // "the user (at the window)" for the user; else the name on one line
  // ("unknown" when empty), with the role in parentheses when there is one.
  std::string Label() const;

  bool operator==(const Actor&) const = default;
};

// The user's actor.
Actor UserActor();

// One entry of a task's thread.
struct Note {
  Actor Author;
  base::Time Time;
  std::string Text;

  bool operator==(const Note&) const = default;
};

// One line of a task's history.
struct Event {
  tasks::Actor Actor;
  base::Time Time;
  std::string What;

  bool operator==(const Event&) const = default;
};

struct Task {
  std::string ID;  // "T" and a positive number, never reused on its board
  std::string Title;
  std::string Body;
  std::string OwnerRole;
  std::string OwnerPane;
  std::string OwnerName;
  Actor Creator;
  tasks::State State;
  std::string Branch;
  std::string Baton;
  std::vector<Note> Notes;
  std::vector<Event> History;
  base::Time Created;
  base::Time Updated;

  // Whether the task has an owner pane or an owner role.
  bool Owned() const { return !OwnerPane.empty() || !OwnerRole.empty(); }

  bool operator==(const Task&) const = default;
};

// The task as one compact JSON object, keys in the file's order (the form the
// agent API's answers carry).
std::string TaskJSON(const Task& t);
// A task from that form (keys matched as the board file's reader does).
base::Result<Task> DecodeTask(std::string_view text);

// What Add takes.
struct NewTask {
  std::string Title{};
  std::string Body{};
  std::string Role{};
  std::string Branch{};
};

// Which tasks a listing shows.
struct Filter {
  tasks::State State{};  // only tasks in this state; empty for no state filter
  bool All = false;      // with no state: finished tasks too
  std::string Role{};    // only tasks whose owner role is this
  bool Mine = false;     // only the tasks of Me
  Actor Me{};
};

// Who a task is assigned to; a role assignee has only Role.
struct Assignee {
  std::string Pane{};
  std::string Role{};
  std::string Name{};
};

// What one changing operation did.
struct Change {
  std::string Kind{};      // "added", "assigned", "moved", "noted", "branch", "baton"
  tasks::Task Task{};      // the task after the change
  tasks::State From{};     // the state before, for "assigned" and "moved"
  std::string Note{};      // the note of "noted", or of a "moved" that carried one
  bool Claimed = false;    // the move to in-progress made the actor the owner pane
  std::string Overrode{};  // "assigned": who lost the in-progress task
};

// The board's open tasks as one actor sees them.
struct Counts {
  int Total = 0;
  int Mine = 0;
  int MineActive = 0;
  int Unclaimed = 0;
  int InReview = 0;
  int Unassigned = 0;

  // The one-sentence summary an agent's briefing carries.
  std::string Phrase() const;

  bool operator==(const Counts&) const = default;
};

// Whether the task is the actor's: the actor has a pane and owns the task, or
// the task is unclaimed and for the actor's role.
bool IsMine(const Task& t, const Actor& a);

// ---- Field rules ----------------------------------------------------------

// A state name as typed: trimmed, any case, "_" or " " for "-", and the
// spellings "canceled", "inreview" and "inprogress".
base::Result<State> ParseState(std::string_view text);
// A task id as typed (T3, t3, #3, T#3, 003) in its canonical form "T3".
base::Result<std::string> ParseID(std::string_view text);
// The number of an id after a leading "T"; 0 when there is none.
int64_t idNumber(std::string_view id);

base::Result<std::string> CleanRole(std::string_view text);
base::Result<std::string> CleanTitle(std::string_view text);
base::Result<std::string> CleanBody(std::string_view text);
base::Result<std::string> CleanNote(std::string_view text);
base::Result<std::string> CleanBranch(std::string_view text);

// Refused input as messages quote it: on one line, at most 64 characters,
// between double quotes.
std::string quoteFolded(std::string_view text);

// A refusal whose text is what the caller is told.
inline std::unexpected<base::Error> fail(std::string text) {
  return base::Unexpected(base::Error::New(std::move(text)));
}

}  // namespace quillmoor::tasks
