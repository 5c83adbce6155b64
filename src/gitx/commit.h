// Guarded commits: the two ways the Changes panel commits, everything that
// changed or exactly the list the user reviewed. Both refuse while merge
// conflicts remain, stage the files themselves, run the caller's last check
// between staging and `git commit` (the window server scans the repository
// again there), and wait out a moment of contention on index.lock, which is
// never deleted. The reviewed commit also refuses when a file moved since the
// list was read, by comparing each file's stamp with the one the list carried.
//
//   auto st = gitx::CommitReviewedGuarded(top, msg, paths, stamps, hidden,
//                                         [&] { return rescan(); });
//   if (!st && gitx::IsMoved(st.error())) ...   // send the fresh list
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gitx/changes.h"

namespace quillmoor::gitx {

// The caller's last word before git commit; its error is returned unchanged.
using Recheck = std::function<base::Status()>;

// Stages every change (git add --all) and commits it.
base::Status CommitAllGuarded(const std::string& dir, const std::string& message,
                              const Recheck& recheck = {});
// Stages the changed files the window listed (paths as they came back through
// its JSON) and commits them, unless the tree moved since the list was read.
// hidden: how many changed files the list left out.
base::Status CommitReviewedGuarded(const std::string& dir, const std::string& message,
                                   const std::vector<std::string>& paths,
                                   const std::map<std::string, std::string>& stamps,
                                   int64_t hidden, const Recheck& recheck = {});

// The stamp of one file: "size:mtime-ns:mode-octal" (links not followed),
// "gone" when it does not exist, empty for a folder or a file that cannot be
// examined. Only ever compared for equality.
std::string Stamp(const std::string& dir, const std::string& path);

// The refusal of a reviewed commit whose files moved; IsMoved tells it apart.
base::Error MovedError(int64_t n);
bool IsMoved(const base::Error& err);

// Waits (up to 3 s, polling every 100 ms) while the index lock a failure was
// about is there: (the lock's path, or empty when the failure had nothing to
// do with it; whether it is still there after the wait).
std::pair<std::string, bool> waitForIndex(const std::string& dir, const base::Error& failure);
// The refusal when another git keeps the index locked.
base::Error indexLockedError(const std::string& lock);

// Pieces, exposed for tests.
std::string jsonName(std::string_view path);
int64_t changedSince(const std::string& dir, const std::vector<StatusRecord>& records,
                     const std::vector<std::string>& paths,
                     const std::map<std::string, std::string>& stamps, int64_t hidden);
base::Status unresolved(const std::string& dir, const std::vector<StatusRecord>& records);
bool isBinaryFile(const std::string& path);
bool hasConflictMarkers(const std::string& path, int size);
uint32_t modeWord(unsigned st_mode);

}  // namespace quillmoor::gitx
