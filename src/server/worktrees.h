// The worktree plumbing of agent starts: the per-repository lock that
// serialises every creation and removal of worktrees in one repository (all
// its linked worktrees share it), the question whether a pane works in a
// folder, and the discarding of a worktree made for a start that failed.
#pragma once

#include <mutex>
#include <string>
#include <utility>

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
