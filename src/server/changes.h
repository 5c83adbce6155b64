// The window server's side of the Changes and Worktrees panels.
//
// Changes: list what changed in a checkout (branch, upstream standing, every
// changed file with its line counts and a stamp), show one file's diff,
// commit what the window listed (optionally pushing it straight after), and
// fetch, pull or push. Commit, fetch, pull and push first pass the approval
// of programs git would run (GitProgramsAccepted). Every operation that
// changes the repository or talks to a remote ends by sending the checkout's
// `changes` message again, worked or not: that is how the window learns it
// is over.
//
// Worktrees: list the worktrees and local branches of the project's
// repository (or of every member of a grouped project) with the panes
// working in each, create one, remove one (refused while a pane works in it)
// and prune records of worktrees whose folders are gone. Every action ends by
// sending the list again.
//
// Each request runs on a task of the hub's worker pool; for each panel only
// the answer to a window's newest request is sent.
//
//   server::InstallGitPanelCommands(hub, deps);
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "gitx/run.h"
#include "server/gitprograms.h"

namespace quillmoor::server {

class ControlHub;

// One repository of a project: its folder and the name a group gives it.
struct PanelRepo {
  std::string root;
  std::string name;
};

struct GitPanelDeps {
  // Command loop: the folder an empty path means (the focused pane's working
  // folder, else the active project's root).
  std::function<std::string()> default_dir;
  // Command loop: the active project's root.
  std::function<std::string()> active_root;
  // Command loop: the repositories of the project holding a folder, the
  // member it belongs to first; empty when it is in no open project.
  std::function<std::vector<PanelRepo>(const std::string&)> project_repos;
  // Command loop: the working folder of every pane of every open tab.
  std::function<std::vector<std::string>()> pane_folders;
  // Any thread, never waits: refresh the panes' git marks now.
  std::function<void()> git_now;
  // The program scan and the record of what was accepted.
  GitProgramsDeps programs{};
};

void InstallGitPanelCommands(ControlHub& hub, GitPanelDeps deps);
void UninstallGitPanelCommands(ControlHub& hub);

// Pieces, exposed for tests.
// The `changes` message of a folder, with at most cap files listed.
base::Json collectChangesUpTo(const gitx::Submitter& workers, const std::string& folder,
                              size_t cap);
// Folders holding a .git directly inside folder, by name, at most 50.
std::vector<PanelRepo> reposUnder(const std::string& folder);
// How many of the panes' folders lie under each folder, each pane counted
// once, under the longest folder holding it.
std::vector<int64_t> countPanesUnder(const std::vector<std::string>& pane_folders,
                                     const std::vector<std::string>& folders);
// The same with every folder on both sides taken where its links lead (as
// it is when it cannot be resolved), so that a worktree named through a link
// still counts the panes working in it.
std::vector<int64_t> countPanesUnderResolved(const std::vector<std::string>& pane_folders,
                                             const std::vector<std::string>& folders);
bool underPath(const std::string& path, const std::string& folder);
std::string remoteSummary(const std::string& op, const std::string& output);
std::string shortName(const std::string& path);

}  // namespace quillmoor::server
