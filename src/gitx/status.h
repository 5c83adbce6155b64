// The status of one checkout from one `git status` run: branch, commit,
// upstream with ahead and behind, changed and untracked counts, an unborn
// branch, a detached HEAD and the rebase or bisect in progress.
//
//   auto st = gitx::StatusWithin(dir, std::chrono::seconds(10));  // pane headers
//   if (st && st->HasChanges()) ...
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gitx/run.h"

namespace quillmoor::gitx {

struct Status {
  std::string Branch;  // without refs/heads/; while detached, the branch rebased or bisected
  std::string Head;    // the first seven characters of Commit
  std::string Commit;  // the full HEAD commit; empty before the first commit
  bool Detached = false;
  std::string Upstream;  // e.g. origin/main; empty without an ahead/behind line
  int64_t Ahead = 0;
  int64_t Behind = 0;
  bool Unborn = false;
  std::string Operation;  // "rebasing", "bisecting" or empty
  int64_t Dirty = 0;      // changed tracked entries
  int64_t Untracked = 0;  // untracked files

  bool HasChanges() const { return Dirty > 0 || Untracked > 0; }
  bool operator==(const Status&) const = default;
};

// The checkout's status with a 20 s limit, submodules compared in full.
base::Result<Status> StatusOf(const std::string& dir);
// With the caller's limit and dirty submodules ignored (the pane headers' read).
base::Result<Status> StatusWithin(const std::string& dir, Duration limit);
// The shared reader: extra follows the fixed arguments.
base::Result<Status> statusWithin(const std::string& dir, Duration limit,
                                  const std::vector<std::string>& extra);
// Reads porcelain v2 --branch output (exposed for tests and the benchmark).
Status ParseStatusV2(std::string_view out);
// What a detached HEAD is in the middle of: (branch, operation), or two empty texts.
std::pair<std::string, std::string> operationBranch(const Ctx& ctx, const std::string& dir);
// The submodules (of paths, when given) with uncommitted work inside them.
std::vector<std::string> submoduleWork(const std::string& dir,
                                       const std::vector<std::string>& paths);

}  // namespace quillmoor::gitx
