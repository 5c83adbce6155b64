// The read side of worktrees and branches: whether git is there, the top of
// a checkout, the repository's shared git folder, the branch checked out, the
// worktree list (with each one's status read beside), the local branches.
// Every folder git reports comes back spelled the way the caller spelled its
// folder, symbolic links included, so it compares equal to the folders the
// rest of the program keeps.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitx/run.h"
#include "gitx/status.h"

namespace quillmoor::gitx {

struct Worktree {
  std::string Path;    // cleaned, spelled through the caller's links
  std::string Head;    // the full commit; all zeros on an unborn branch
  std::string Branch;  // without refs/heads/; empty when detached or bare
  bool Bare = false;
  bool Detached = false;
  bool Locked = false;
  bool Main = false;  // the first entry
  bool Prunable = false;
  gitx::Status Status;  // filled by ListDetailed only

  // The name a list shows: the branch, else the status's branch (with its
  // operation), else "detached@" and seven digits, else the folder's name.
  std::string Label() const;
};

struct Branch {
  std::string Name;
  std::string Upstream;
  bool Current = false;
  std::string CheckedIn;  // the worktree holding it, spelled through the caller's links
};

// A program named git is found on the PATH.
bool Available();
// The top folder of the working tree holding dir.
base::Result<std::string> Root(const std::string& dir);
// The repository's shared git folder (the same for all its worktrees).
base::Result<std::string> CommonDir(const std::string& dir);
// The branch checked out; empty when detached or on any failure.
std::string CurrentBranch(const std::string& dir);
// Whether the local branch exists with a commit. A blank name or one
// beginning with "-" is no branch.
bool BranchExists(const std::string& dir, const std::string& branch);
// git worktree list --porcelain, in git's order.
base::Result<std::vector<Worktree>> List(const Ctx& ctx, const std::string& dir);
std::vector<Worktree> ParseWorktreeList(
    std::string_view out, const std::function<std::string(const std::string&)>& respell);
// The entry of repo's list that is the folder path; false when none.
base::Result<std::pair<Worktree, bool>> FindWorktree(const std::string& repo,
                                                     const std::string& path);
// Whether dir lies in a linked worktree (not the main one); a folder outside
// any repository is a plain no.
base::Result<bool> IsWorktree(const std::string& dir);
// The list with every live worktree's status read, eight at a time on ctx's pool.
base::Result<std::vector<Worktree>> ListDetailed(const Ctx& ctx, const std::string& dir);
// Every local branch, most recently committed first.
base::Result<std::vector<Branch>> Branches(const std::string& dir);
// Maps paths git reports (links resolved) back to dir's own spelling.
std::function<std::string(const std::string&)> Respeller(const std::string& dir);

}  // namespace quillmoor::gitx
