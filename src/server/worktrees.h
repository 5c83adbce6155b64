// The worktree plumbing of agent starts: the per-repository lock that
// serialises every creation and removal of worktrees in one repository (all
// its linked worktrees share it), the question whether a pane works in a
// folder, and the discarding of a worktree made for a start that failed.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::workspace {
class Workspace;
}  // namespace quillmoor::workspace

namespace quillmoor::server {

class Loop;

// Blocks until the repository holding folder is free and holds it until the
// lock is let go. The key is git's common directory (links resolved), else
// the cleaned folder. Never taken on the command loop.
std::unique_lock<std::mutex> lockRepo(const std::string& folder);

// The top folder of the working tree holding folder; empty when git is not
// on the PATH or the folder is in no repository.
std::string gitRoot(const std::string& folder);

// Whether a pane of the open tabs works at or under folder, and whether the
// command loop answered the question.
std::pair<bool, bool> paneWorkingIn(Loop& loop, workspace::Workspace* ws,
                                    const std::string& folder);

}  // namespace quillmoor::server

namespace quillmoor::server {

class ControlHub;
class ControlClient;

// One agent to be given a worktree of its own.
struct WorktreeJob {
  std::string task{};    // the trimmed task
  std::string cwd{};     // the project root, then the matching folder in the worktree
  std::string branch{};  // the branch chosen
  std::string path{};    // the worktree folder
  bool created = false;  // the worktree was made
  base::Error err{};     // why it was not
};

// Names, places and creates a worktree for each job of one repository under
// its lock, all at once; false only when nothing could be tried (the window
// has been told why). Per-job failures are left in each job's err.
bool prepareWorktrees(ControlHub& hub, ControlClient& window, const std::string& repo_root,
                      std::vector<WorktreeJob>& jobs);
// Removes a worktree and branch made for a job whose start failed, unless a
// pane works in it. pane_test gives (a pane works in it, that could be told).
base::Status discardWorktree(const std::string& repo_root, const WorktreeJob& job,
                             const std::function<std::pair<bool, bool>(const std::string&)>& pane_test);

// Steps of prepareWorktrees, exposed for tests.
std::string uniqueBranch(const std::string& base, const std::set<std::string>& existing_lower,
                         const std::set<std::string>& given);
std::string sameFolderIn(const std::string& repo_root, const std::string& cwd,
                         const std::string& worktree);

// Installs the window command startAgent on the hub.
void InstallStartAgentCommand(ControlHub& hub, workspace::Workspace& ws);
void UninstallStartAgentCommand(ControlHub& hub);

}  // namespace quillmoor::server
