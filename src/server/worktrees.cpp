/*
 * Keeps one mutex per repository, shared by all its worktrees, and answers two lookups about a
 * folder: its repository root and whether panes work in it.
 */
#include "server/worktrees.h"

#include <map>
#include <memory>

#include "base/text.h"
#include "gitx/worktree.h"
#include "server/loop.h"
#include "workspace/workspace.h"

namespace quillmoor::server {

std::unique_lock<std::mutex> lockRepo(const std::string& folder) {
  std::string key = base::CleanPath(folder);
  if (auto common = gitx::CommonDir(folder)) key = base::CleanPath(*common);
  // Process-wide, as the repositories are: entries only grow, one per
  // repository ever touched.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::mutex* repo = nullptr;
  {
    std::lock_guard<std::mutex> lock(table_mu);
    auto& slot = table[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer outlives table_mu's hold, since entries are never erased and each mutex has its
    // own heap block.
    repo = slot.get();
  }
  return std::unique_lock<std::mutex>(*repo);
}

std::string gitRoot(const std::string& folder) {
  if (!gitx::Available()) return "";
  auto top = gitx::Root(folder);
  return top ? *top : "";
}

std::pair<bool, bool> paneWorkingIn(Loop& loop, workspace::Workspace* ws,
                                    const std::string& folder) {
  auto n = loop.Ask<int>([ws, folder] { return ws->PanesWorkingIn(folder); });
  // Without an answer the first false means unknown, so callers must check the second value.
  if (!n) return {false, false};
  return {*n > 0, true};
}

}  // namespace quillmoor::server
