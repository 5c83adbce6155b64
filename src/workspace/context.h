// What an agent is told about where it runs: the facts of one pane gathered
// into a plain value (PaneContext) and the Markdown briefing made from it.
//
// The briefing reaches an agent in one of two forms. Agents whose catalog
// entry asks for it ("prompt", or "task" when there is a task) get it in their
// first prompt, wrapped in a quillmoor-context block:
//
//   std::string first = ws.OpeningPrompt(pane, task, spec.Caps.Context);
//
// Agents that report their lifecycle get it as the context of the reply to
// their session-start hook:
//
//   auto [ctx, found] = ws.ContextOf(pane);       // on the command loop
//   std::string text = found ? ctx.Render() : "";
//
// A PaneContext describes the moment it was taken; nothing updates it, and
// the briefing says so to the agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "tasks/records.h"
#include "team/members.h"

namespace quillmoor::workspace {

// One other pane of the project as the briefing lists it.
struct Sibling {
  std::string Name{};
  std::string Tab{};  // the title of the tab it was found in
  std::string Cwd{};
  std::string Branch{};
  std::string Status{};  // "starting" ... "idle"; "unknown" for anything else
  bool Shell = false;
  std::string Task{};
  std::string Agent{};  // empty for a shell
  std::string Model{};  // empty for a shell
  bool SameCheckout = false;  // same folder as the briefed pane
  std::string Repo{};  // its repository label, when it differs from the briefed pane's

  // One line describing the pane to the briefed agent.
  std::string describe() const;
};

// The most siblings a briefing lists.
inline constexpr size_t kMaxSiblings = 10;

struct PaneContext {
  std::string PaneID;
  std::string PaneName;
  bool Shell = false;
  std::string Tab;   // title of the first tab holding the pane
  int TabPanes = 0;  // panes in that tab
  std::string ProjectRoot;
  std::string ProjectName;
  std::string RepoName;
  std::string Cwd;
  std::string Branch;
  bool Worktree = false;      // the folder is neither the root nor below it
  bool Subdirectory = false;  // the folder lies below the root
  std::string Task;  // while an opening prompt is built: the prompt instead
  std::string Baton;
  std::string BatonPath;  // empty when the baton store cannot be opened
  std::string Role;
  bool RoleKnown = false;
  std::string RoleName;
  std::string RoleBriefing;
  std::string RoleWorktree;
  std::vector<std::string> RoleSpawns;
  bool RolePlain = false;
  std::vector<std::string> Roles;  // every catalog role, when Role is set
  std::vector<Sibling> Siblings;
  int SiblingsOmitted = 0;
  std::vector<std::string> OtherProjects;
  std::vector<team::Member> Team;  // kept only with two or more members
  tasks::Counts TaskCounts;
  bool HasCounts = false;
  bool Notified = false;    // inbox notices reach the agent in hook replies
  bool Structured = false;  // a structured (Agent Client Protocol) pane
  bool MailText = false;    // a structured pane that may be sent message text
  std::string KnowledgeDir;
  base::Clock::WallTime Taken{};
  bool CanSpawn = false;  // the local agent API runs, so the pane commands work
  std::string SpawnCommand;

  // The wrapped briefing, then the task after an empty line when it is not blank.
  std::string OpeningPrompt() const;
  // The briefing as sent at session start.
  std::string Render() const;

  // The program as agents should type it.
  std::string command() const;
  // No role, or the manager role.
  bool canManageTasks() const;

 private:
  // The whole briefing; opening picks the first-prompt form.
  std::string render(bool opening) const;
  void writeRole(std::string& b) const;
  void writeTeam(std::string& b) const;
  void writeStructuredMessages(std::string& b) const;
  void writeTasks(std::string& b) const;
  void writeCapabilities(std::string& b, bool status_reported) const;
  void writeRoleSpawn(std::string& b, const std::string& cmd) const;
};

// How the user does a key-bound action, from the built-in key table (the
// user's own bindings do not change it): "Close pane (Ctrl+Shift+W)", or the
// name and " (command palette)"; the id itself for an unknown action.
std::string how(std::string_view action);
// The text quoted for a POSIX shell where it needs it.
std::string shellWord(std::string_view text);
// The text on one line, cut to n characters with "…".
std::string oneLine(std::string_view text, size_t n);

}  // namespace quillmoor::workspace
