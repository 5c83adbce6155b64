/*
 * Turns a flat list of panes with parent ids into trees, groups the trees into teams and works out
 * what each pane waits on. The steps depend on their order: duplicates are dropped, parents are
 * checked, loops are cut, and only then are child lists filled and the trees walked, since the
 * walk would not end on a loop. Nodes, pane pointers and the id index share the same positions, so
 * one number finds a pane in each of them. The waiting state comes last because it reads the
 * finished child lists.
 */
#include "team/graph.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

#include "team/text.h"

namespace quillmoor::team {

namespace {

using Index = std::unordered_map<std::string, size_t>;

// Follows parents upward from each node. Meeting a node of the current walk means a loop, and its
// earliest member in input order loses its parent and becomes a root. Each non-empty parent must
// be in the index, or the lookup throws.
void breakLoops(std::vector<GraphNode>& nodes, const Index& index) {
  enum { kUnvisited, kOnPath, kFinished };
  std::vector<int> state(nodes.size(), kUnvisited);
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::vector<size_t> path;
    size_t cur = i;
    while (true) {
      if (state[cur] == kFinished) break;
      if (state[cur] == kOnPath) {
        auto from = std::find(path.begin(), path.end(), cur);
        // The path may begin with nodes that merely hang below the loop, so the search starts at
        // the repeated node. For the path D, C, B, E that returns to C, only C, B and E can be
        // cut.
        size_t cut = *std::min_element(from, path.end());
        nodes[cut].Parent.clear();
        nodes[cut].Orphaned = true;
        break;
      }
      state[cur] = kOnPath;
      path.push_back(cur);
      if (nodes[cur].Parent.empty()) break;
      cur = index.at(nodes[cur].Parent);
    }
    // Marked after the walk ends, so a later walk that reaches these nodes stops there and does
    // not take them for a new loop.
    for (size_t p : path) state[p] = kFinished;
  }
}

WaitingOn wait(std::string kind, std::string text = "", std::string ref = "") {
  WaitingOn w;
  w.Kind = std::move(kind);
  w.Text = std::move(text);
  w.Ref = std::move(ref);
  return w;
}

bool busy(const GraphPane& p) {
  return !p.Exited && !p.Failed && (p.Activity == "working" || p.Activity == "waiting");
}

// The checks run from most to least pressing and the first match wins: down, prompt, setup,
// review, blocked task, busy helpers. A pane that is down never shows a review, even if it owns a
// task in one.
WaitingOn waitingOn(const std::vector<const GraphPane*>& panes, const Index& index,
                    const std::vector<GraphTask>& tasks, const GraphPane& pane,
                    const GraphNode& node) {
  if (pane.Exited || pane.Failed) {
    std::string text = "exited";
    if (pane.Failed) {
      text =
          pane.FailureReason.empty() ? "failed" : PlainText("failed: " + pane.FailureReason, 200);
    }
    return wait("down", text, pane.ID);
  }
  if ((pane.Activity == "waiting" || pane.Activity == "blocked") && pane.HasPrompt) {
    return wait("user", PlainText(pane.PromptText, 200));
  }
  if (!pane.SetupText.empty()) return wait("user", PlainText(pane.SetupText, 200));
  // Shells skip the task checks but can still wait on helpers.
  if (!pane.Shell) {
    for (const auto& t : tasks) {
      if (t.OwnerPane != pane.ID || t.State != "in-review") continue;
      std::string reviewer;
      // A pane named as reviewer of its own task doesn't count, and the reviewer role is used
      // instead. If that is empty too, the text says that nobody is set.
      if (!t.ReviewerPane.empty() && t.ReviewerPane != t.OwnerPane) {
        auto it = index.find(t.ReviewerPane);
        if (it == index.end()) {
          // The reviewer's pane may be gone from the snapshot. Its raw id is shown then.
          reviewer = t.ReviewerPane;
        } else {
          const GraphPane& r = *panes[it->second];
          reviewer = !r.Peer.empty() ? r.Peer : !r.Name.empty() ? r.Name : r.ID;
        }
      } else {
        reviewer = t.ReviewerRole;
      }
      std::string text = reviewer.empty() ? t.ID + " is in review, and nobody is set to review it"
                                          : t.ID + " is in review by " + reviewer;
      return wait("reviewer", PlainText(text, 200), t.ID);
    }
    // A separate loop, so a task in review wins over a blocked one wherever they stand in the
    // list.
    for (const auto& t : tasks) {
      if (t.OwnerPane != pane.ID || t.State != "blocked") continue;
      return wait("task", PlainText(t.LastNote, 200), t.ID);
    }
  }
  int count = 0;
  std::string first;
  for (const auto& c : node.Children) {
    const GraphPane& child = *panes[index.at(c)];
    if (!busy(child)) continue;
    // The reference names the first busy child, while the count covers them all.
    if (count++ == 0) first = c;
  }
  if (count > 0) {
    return wait("helpers",
                fmt::format("{} {} busy", count, count == 1 ? "helper is" : "helpers are"), first);
  }
  return wait("none");
}

}  // namespace

Graph BuildGraph(const std::vector<GraphPane>& input, const std::vector<GraphTask>& tasks) {
  Graph g;
  std::vector<const GraphPane*> panes;
  Index index;
  for (const auto& p : input) {
    // The first pane with an id wins and later ones are ignored. The pointers refer into the
    // caller's vector, which must stay unchanged during the call.
    if (index.emplace(p.ID, panes.size()).second) panes.push_back(&p);
  }
  g.Nodes.resize(panes.size());
  for (size_t i = 0; i < panes.size(); ++i) {
    GraphNode& n = g.Nodes[i];
    n.Pane = panes[i]->ID;
    const std::string& parent = panes[i]->Parent;
    // A pane that names itself or an unknown id as parent becomes an orphaned root. An empty
    // parent is a plain root and is not flagged.
    if (!parent.empty() && parent != n.Pane && index.contains(parent)) {
      n.Parent = parent;
    } else if (!parent.empty()) {
      n.Orphaned = true;
    }
  }
  breakLoops(g.Nodes, index);
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    if (!g.Nodes[i].Parent.empty()) {
      g.Nodes[index.at(g.Nodes[i].Parent)].Children.push_back(g.Nodes[i].Pane);
    }
  }
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    GraphNode& root = g.Nodes[i];
    if (!root.Parent.empty()) continue;
    // A root without children makes a team only if it is a manager.
    if (root.Children.empty() && panes[i]->Role != "manager") continue;
    GraphTeam team;
    team.ID = root.Pane;
    team.Root = root.Pane;
    std::deque<size_t> queue{i};
    root.Depth = 0;
    // Walks the tree level by level, so members are listed by depth and a parent's depth is set
    // before its children need it.
    while (!queue.empty()) {
      size_t at = queue.front();
      queue.pop_front();
      GraphNode& n = g.Nodes[at];
      n.Team = team.ID;
      team.Members.push_back(n.Pane);
      for (const auto& c : n.Children) {
        size_t ci = index.at(c);
        g.Nodes[ci].Depth = n.Depth + 1;
        queue.push_back(ci);
      }
    }
    g.Teams.push_back(std::move(team));
  }
  for (const auto& n : g.Nodes) {
    // With the loops gone, what has no team here is a childless root that is not a manager.
    if (n.Team.empty()) g.Solo.push_back(n.Pane);
  }
  for (size_t i = 0; i < g.Nodes.size(); ++i) {
    g.Nodes[i].Waiting = waitingOn(panes, index, tasks, *panes[i], g.Nodes[i]);
  }
  return g;
}

}  // namespace quillmoor::team
