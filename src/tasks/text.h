// What sits between the task board and the agents around it: who a
// `task assign` target names, which panes hear of a board change and with
// what line, and a task written out as text.
//
// Every part of a task an agent wrote is folded onto one line or indented as
// a block before it is shown, so none of it can pass for a line of the
// program's own output. All functions are pure and may run on any thread;
// Deliver hands the notices to the team's message store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tasks/records.h"
#include "team/members.h"

namespace quillmoor::team {
class Store;
}

namespace quillmoor::tasks {

// One pane to tell of a board change, and the line it is told.
struct Notice {
  std::string Pane;
  std::string Text;

  bool operator==(const Notice&) const = default;
};

// Who a target names among the project's agent panes (exited ones included,
// in roster order) and the catalog's role ids: a pane id, a peer or pane
// name (letter case ignored), a role id, or "role:<id>".
base::Result<Assignee> ResolveAssignee(const std::vector<team::Member>& members,
                                       const std::vector<std::string>& roleIDs,
                                       std::string_view target);

// The panes to tell of change, made by actor, in the order to tell them:
// never the acting pane, never an exited one, and no pane twice.
std::vector<Notice> Notices(const Actor& actor, const Change& change,
                            const std::vector<team::Member>& members);

// Sends each notice to its pane's inbox from the program itself; returns how
// many the store took (a full inbox refuses one, which is not sent again).
int Deliver(team::Store& store, const std::vector<Notice>& notices);

// Who the task is for: "worker api", "pane <id>", "any reviewer",
// "unassigned".
std::string OwnerLabel(const Task& t);
// "T3 [in-progress] Fix the token refresh (worker api, branch fix-auth)".
std::string Line(const Task& t);
// The task in full, several lines, ending in a line break.
std::string Detail(const Task& t);

// Whether a and b are equal under full Unicode case folding.
bool sameFolded(std::string_view a, std::string_view b);

}  // namespace quillmoor::tasks
