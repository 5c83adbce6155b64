// Two small maps of the state directory. worktree-procs.json records, per
// pane that runs in a git worktree outside its project's folder, the process
// it started, so a later start can end what a crash left behind.
// git-programs.json records, per project folder, which git hooks and settings
// the user has accepted, so the user is asked again only about new ones.
//
// The pids and paths read back are as the file holds them: the code that
// turns them into signals or removals checks them there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace quillmoor::store {

struct WorktreeProc {
  int64_t PID = 0;
  base::Time Started;
  std::string Path;
  bool operator==(const WorktreeProc&) const = default;
};

base::Status TrackWorktreeProc(const std::string& key, int64_t pid, const base::Time& started,
                               const std::string& path);
base::Status UntrackWorktreeProc(const std::string& key);
base::Result<std::map<std::string, WorktreeProc>> LoadWorktreeProcs();

struct GitSeen {
  std::vector<std::string> IDs;
  base::Time Accepted;
  bool operator==(const GitSeen&) const = default;
};

// The accepted programs of the checkout at root; nullopt when none are recorded.
base::Result<std::optional<GitSeen>> LoadGitSeen(const std::string& root);
base::Status SaveGitSeen(const std::string& root, const std::vector<std::string>& ids);

}  // namespace quillmoor::store
