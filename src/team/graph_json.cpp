// The graph and needs lists in the JSON form the windows receive.
#include "team/graph_json.h"

namespace quillmoor::team {

namespace {

// Optional keys are left out when empty or false, while "pane", "depth" and "waitingOn" are
// present for each node, so a reader must treat a missing "parent" as a root.
base::Json nodeJSON(const GraphNode& n) {
  base::Json j = base::Json::object();
  j["pane"] = n.Pane;
  if (!n.Parent.empty()) j["parent"] = n.Parent;
  if (!n.Children.empty()) j["children"] = n.Children;
  j["depth"] = n.Depth;
  if (!n.Team.empty()) j["team"] = n.Team;
  if (n.Orphaned) j["orphaned"] = true;
  base::Json w = base::Json::object();
  // The kind is written even when it is "none".
  w["kind"] = n.Waiting.Kind;
  if (!n.Waiting.Text.empty()) w["text"] = n.Waiting.Text;
  if (!n.Waiting.Ref.empty()) w["ref"] = n.Waiting.Ref;
  j["waitingOn"] = std::move(w);
  return j;
}

}  // namespace

// The three top-level keys are written for an empty graph as well. Nodes keep the graph's order
// and refer to each other by pane id, not by nesting.
std::string GraphJSON(const Graph& g) {
  base::Json teams = base::Json::array();
  for (const auto& t : g.Teams) {
    base::Json j = base::Json::object();
    j["id"] = t.ID;
    j["root"] = t.Root;
    j["members"] = t.Members;
    teams.push_back(std::move(j));
  }
  base::Json nodes = base::Json::array();
  for (const auto& n : g.Nodes) nodes.push_back(nodeJSON(n));
  base::Json j = base::Json::object();
  j["teams"] = std::move(teams);
  j["nodes"] = std::move(nodes);
  j["solo"] = g.Solo;
  return base::MarshalCompact(j);
}

base::Json NeedsItemsJSON(const std::vector<NeedsItem>& items) {
  // Made an array explicitly, so an empty list is written as [] and not as null.
  base::Json list = base::Json::array();
  for (const auto& i : items) {
    base::Json j = base::Json::object();
    j["id"] = i.ID;
    j["kind"] = i.Kind;
    j["pane"] = i.Pane;
    // Kinds that have no second pane or no task leave these keys out.
    if (!i.Other.empty()) j["other"] = i.Other;
    if (!i.Task.empty()) j["task"] = i.Task;
    j["time"] = base::FormatRFC3339(i.Time);
    if (!i.Text.empty()) j["text"] = i.Text;
    list.push_back(std::move(j));
  }
  return list;
}

std::string TeamNeedsJSON(const TeamNeeds& n) {
  base::Json j = base::Json::object();
  j["items"] = NeedsItemsJSON(n.Items);
  // Left out at zero, so empty needs give {"items":[]}.
  if (n.Hidden) j["hidden"] = n.Hidden;
  return base::MarshalCompact(j);
}

}  // namespace quillmoor::team
