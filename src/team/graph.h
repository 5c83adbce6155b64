// The spawn graph: the trees that agents starting agents make of a project's
// panes (parent, children, depth, teams, panes in no team), what each pane
// waits on, and the ordered list of what needs the user per team. Pure
// computations over a snapshot the caller builds on the command loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"

namespace quillmoor::team {

struct GraphPane {
  std::string ID;
  std::string Parent;
  std::string Role;
  std::string Name;
  std::string Peer;
  std::string Agent;
  bool Shell = false;
  std::string Status;
  std::string Activity;
  base::Time StatusSince;
  bool HasPrompt = false;
  std::string PromptText;
  std::string PromptKind;  // "permission" or "ask"
  std::string SetupText;
  bool Exited = false;
  bool Failed = false;
  std::string FailureReason;
  int ExitCode = 0;
  bool ClosedByUser = false;
  int Unread = 0;
  base::Time UnreadSince;
};

struct GraphTask {
  std::string ID;
  std::string State;
  std::string OwnerRole;
  std::string OwnerPane;
  std::string ReviewerPane;
  std::string ReviewerRole;
  std::string Title;
  std::string LastNote;
};

struct WaitingOn {
  std::string Kind;  // "down", "user", "reviewer", "task", "helpers" or "none"
  std::string Text;
  std::string Ref;
  bool operator==(const WaitingOn&) const = default;
};

struct GraphNode {
  std::string Pane;
  std::string Parent;
  std::vector<std::string> Children;
  int Depth = 0;
  std::string Team;
  bool Orphaned = false;
  WaitingOn Waiting;
};

struct GraphTeam {
  std::string ID;
  std::string Root;
  std::vector<std::string> Members;
};

struct Graph {
  std::vector<GraphTeam> Teams;
  std::vector<GraphNode> Nodes;
  std::vector<std::string> Solo;
};

Graph BuildGraph(const std::vector<GraphPane>& panes, const std::vector<GraphTask>& tasks);

struct PaneConflict {
  std::string A;
  std::string B;
  std::vector<std::string> Paths;
  base::Time Since;
};

struct TaskMove {
  std::string Task;
  std::string From;
  std::string To;
  base::Time Time;
  std::string Note;
};

struct NeedsItem {
  std::string ID;
  std::string Kind;
  std::string Pane;
  std::string Other;
  std::string Task;
  base::Time Time;
  std::string Text;
  bool operator==(const NeedsItem&) const = default;
};

inline constexpr size_t kMaxNeeds = 50;

struct TeamNeeds {
  std::vector<NeedsItem> Items;
  int Hidden = 0;
};

// Per team id (the empty id for panes in no team), what needs the user.
std::map<std::string, TeamNeeds> NeedsYou(const Graph& graph, const std::vector<GraphPane>& panes,
                                          const std::vector<GraphTask>& tasks,
                                          const std::vector<PaneConflict>& conflicts,
                                          const std::vector<TaskMove>& moves,
                                          const base::Time& now);

std::string conflictText(const std::vector<std::string>& paths);
int needRank(const std::string& kind);
bool compareNeeds(const NeedsItem& a, const NeedsItem& b);

// The JSON forms sent to the windows.
std::string GraphJSON(const Graph& g);
std::string TeamNeedsJSON(const TeamNeeds& n);

}  // namespace quillmoor::team
