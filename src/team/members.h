// The agents of one project as the team layer names them: the Member record,
// its one-line description, and the resolution of a message target (a pane
// id, a name or a role) into the panes that receive it. Pure functions over a
// roster the caller copied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::team {

struct Member {
  std::string Pane;
  std::string Name;
  std::string Peer;
  std::string Role;
  std::string Agent;
  std::string Model;
  std::string Status;  // "starting", "working", "waiting", "blocked", "idle", "exited", "unknown"
  bool Self = false;

  // AgentLabel of the peer name when there is one, else of the pane name.
  std::string Label() const;
  bool Exited() const { return Status == "exited"; }
  std::string Line() const;

  bool operator==(const Member&) const = default;
};

// The member as the team answer and `team -json` write it.
std::string MemberJSON(const Member& m);
// A member from that form.
base::Result<Member> DecodeMember(std::string_view text);

struct LinesResult {
  std::vector<std::string> Lines;
  int LeftOut = 0;
};
// The lines of at most limit members (all for limit <= 0): the asking pane
// first, then live members, then exited ones; printed in roster order.
LinesResult Lines(const std::vector<Member>& members, int limit);

// The members a message to target goes to, or a refusal for the sender.
base::Result<std::vector<Member>> Resolve(const std::vector<Member>& members,
                                          std::string_view target);

// The refusal of a role no other pane holds; Resolve tells it apart by identity.
bool isNoSuchRole(const base::Error& err);

}  // namespace quillmoor::team
