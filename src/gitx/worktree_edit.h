// The write side of worktrees: proposing folders for new worktrees, the base a
// new one starts from, creating one (new branch, existing branch, detached),
// undoing a half-made one, removing, pruning, and deleting a branch made for
// one.
//
// git keeps worktree records in the shared git folder, and two programs adding
// or pruning at once can make one of them fail while reading a record the
// other is writing. Creation retries such a lost race and undoes a half-made
// new branch between attempts, so a failed creation leaves neither a stray
// record nor a stray branch. Refusals are worded for the person or agent who
// asked and name what to do next.
//
//   auto paths = gitx::WorktreePaths(repo, {"agent/fix-login"});
//   if (auto st = gitx::AddNewBranch(repo, paths[0], "agent/fix-login"); !st) ...
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmoor::gitx {

// One proposed folder per branch, in order, beside the repository's top
// folder, named after it and the branch; taken names get "-2" to "-99".
std::vector<std::string> WorktreePaths(const std::string& repo,
                                       const std::vector<std::string>& branches);
// The base a new worktree form offers: the current branch when it has a
// commit, else (detached) the branch of an operation in progress, else HEAD.
std::string DefaultBase(const std::string& dir);
// A worktree at path on a new branch started from HEAD.
base::Status AddNewBranch(const std::string& repo, const std::string& path,
                          const std::string& branch);
// A worktree at path: on branch when it exists, on a new branch started from
// base when it does not, detached at base when branch is empty.
base::Status AddFrom(const std::string& repo, const std::string& path, const std::string& branch,
                     const std::string& base);
// Removes the worktree at path; force discards uncommitted work in it.
base::Status Remove(const std::string& repo, const std::string& path, bool force);
// Drops the records of worktrees whose folders are gone; how many went.
base::Result<int> Prune(const std::string& repo);
// Deletes a local branch, merged or not.
base::Status DeleteBranch(const std::string& repo, const std::string& branch);

// Inner steps, exposed for tests.
std::string worktreeSegment(const std::string& branch);
std::string branchSuggestion(const std::string& name);
bool lostWorktreeRace(const base::Error& err);

}  // namespace quillmoor::gitx
