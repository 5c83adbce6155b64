// Who may do what on the task board, decided in one place: a fixed table of
// state moves, each allowed to some capacities (manager, owner, creator,
// reviewer or tester), and the checks for assigning, editing and pruning.
// Board operations run the checks before they change a task; the Team panel
// asks Moves to offer the user only what the user may do. Every refusal is a
// sentence the agent or the user can act on.
//
// hasManager is true while the project has a live pane in the role
// "manager"; without one, a pane that has no role acts as the manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tasks/records.h"

namespace quillmoor::tasks {

// A set of capacities, one bit each.
struct Who {
  static constexpr uint8_t kManager = 1;
  static constexpr uint8_t kOwner = 2;
  static constexpr uint8_t kCreator = 4;
  static constexpr uint8_t kReviewer = 8;  // a reviewer or a tester

  uint8_t bits = 0;

  bool Has(uint8_t b) const { return (bits & b) != 0; }
  // Who a move is for: "a manager or the owner".
  std::string String() const;
  // What the actor is: "you are the owner and the creator of this task", or
  // "you have no part in this task".
  std::string held() const;

  bool operator==(const Who&) const = default;
};

// One row of the move table.
struct MoveRule {
  std::string_view From;
  std::string_view To;
  Who Allowed;
  bool NeedNote = false;
};

// The 22 moves, in the order destinations are listed.
const std::vector<MoveRule>& MoveTable();

// One move Moves offers.
struct Allowed {
  State To;
  bool NeedNote = false;

  bool operator==(const Allowed&) const = default;
};

Who Capacities(const Actor& actor, bool hasManager, const Task& task);
base::Status CheckMove(std::string_view to, const Actor& actor, bool hasManager, const Task& task,
                       std::string_view note);
std::vector<Allowed> Moves(const Actor& actor, bool hasManager, const Task& task);
base::Status CheckPrune(const Actor& actor, bool hasManager);
base::Status CheckAssign(const Actor& actor, bool hasManager, const Task& task);
base::Status CheckEdit(const Actor& actor, bool hasManager, const Task& task);

// "a", "a or b", "a, b or c" with the joining word given.
std::string list(const std::vector<std::string>& words, std::string_view join);

}  // namespace quillmoor::tasks
