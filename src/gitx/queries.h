// Small single-purpose repository queries: a branch's tip and HEAD, a guarded
// branch deletion, whether a tree is clean, files git was told to overlook,
// what the index does not track, tree listings, size-capped blob reads, and
// what HEAD changed since it left a ref. Names handed to git are refused when
// blank or when they begin with "-", so none is taken for an option.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gitx/changes.h"

namespace quillmoor::gitx {

struct TreeEntry {
  std::string Mode;  // e.g. 100644, 040000, 160000
  std::string Type;  // blob, tree or commit
  std::string Sha;
  std::string Name;
};

// The commit a local branch points at.
base::Result<std::string> Tip(const std::string& dir, const std::string& branch);
// The commit of HEAD (fails before the first commit).
base::Result<std::string> Head(const std::string& dir);
// Deletes a local branch only while it still points at commit.
base::Status DeleteBranchAt(const std::string& dir, const std::string& branch,
                            const std::string& commit);
// No changes, no untracked and no ignored files.
base::Result<bool> IsClean(const std::string& dir);
// Up to limit paths marked assume-unchanged (or skip-worktree outside a
// sparse checkout).
base::Result<std::vector<std::string>> AssumeUnchanged(const std::string& dir, size_t limit);
// Up to limit working-tree entries the index does not track ("dir/" for a
// whole untracked folder or a checked-out submodule), and how many there are
// in all. A walk error may come with a partial result.
struct ExtrasResult {
  std::vector<std::string> paths;
  int64_t count = 0;
  base::Error err;
};
ExtrasResult Extras(const std::string& dir, size_t limit);
// The entries of a tree (anything git takes as one, e.g. refs/heads/x:path).
base::Result<std::vector<TreeEntry>> TreeEntries(const std::string& dir, const std::string& tree);
// A blob's bytes when it holds at most limit of them.
base::Result<std::string> BlobLimited(const std::string& dir, const std::string& object,
                                      int64_t limit);
// HEAD's changed files since it left ref (sorted by path; Path, Added and
// Removed filled) and the number of commits ref does not have.
struct SinceResult {
  std::vector<FileChange> files;
  int64_t commits = 0;
  base::Error err;
};
SinceResult Since(const std::string& dir, const std::string& ref);
// The current branch's upstream as git abbreviates it (e.g. origin/main); ""
// when it has none or git fails.
std::string UpstreamOf(const std::string& dir);

}  // namespace quillmoor::gitx
