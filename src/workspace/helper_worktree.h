// Helper worktrees: a helper asked to work on a branch gets a git worktree of
// its own beside the checkout, so several agents can change one repository
// at once without touching each other's files. This names such branches from
// their tasks, finds or makes the worktree, says exactly what it made, and,
// when the spawn then fails, removes only what it made and only while nothing
// in it has changed since.
//
//   auto made = workspace::PrepareWorktreeNew(folder, "agent/fix-login");
//   if (!made.second) return made.second.error();
//   ... start the helper in made.first.Path; on failure:
//   return workspace::DiscardMade(top, spawn_err, made.first);
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace quillmoor::workspace {

// What preparing a worktree did.
struct MadeWorktree {
  std::string Path{};           // the folder the helper works in
  bool WorktreeCreated = false;  // made now: no worktree had the branch
  bool BranchCreated = false;    // made now: the branch existed nowhere
  std::string Branch{};          // the branch asked for
  std::string Start{};           // HEAD of the new worktree right after it was made
};

// "agent/" and a slug of the task of at most 32 characters ("agent/task"
// when nothing is left).
std::string BranchNameFor(const std::string& task);
// Where a helper on branch will work, before anything is made.
std::string PlannedWorktree(const std::string& folder, const std::string& branch);
// Finds or makes the worktree of branch for folder's repository.
base::Result<std::string> worktreeFor(const std::string& folder, const std::string& branch);
// worktreeFor, saying what was made; on an error only Path and Branch are set.
std::pair<MadeWorktree, base::Status> PrepareWorktreeNew(const std::string& folder,
                                                         const std::string& branch);
// Undoes what was made when nothing in it changed since, and returns the
// spawn's error with a sentence in parentheses saying what was removed or
// kept; the spawn's error stays the cause.
base::Error DiscardMade(const std::string& top, const base::Error& spawn_err,
                        const MadeWorktree& made);

}  // namespace quillmoor::workspace
