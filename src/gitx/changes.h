// What changed in a checkout: one FileChange per changed path with its label
// and line counts, and the diff of one path (staged, unstaged or untracked,
// also files git cannot diff because it does not track them yet), read
// through the index gate as a reader. Paths reach git as literal pathspecs
// after "--", never as options or patterns.
//
//   auto list = gitx::Changes(top, 1000);
//   auto text = gitx::Diff(top, "src/main.cpp");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitx/run.h"

namespace quillmoor::gitx {

struct FileChange {
  std::string Path;    // relative to the top of the working tree
  std::string Status;  // the two-letter porcelain code, e.g. " M", "??", "R "
  std::string Label;   // "new", "conflict", "deleted", "renamed", "added", "modified"
  bool Staged = false;
  bool Unstaged = false;
  bool Untracked = false;
  int64_t Added = 0;
  int64_t Removed = 0;
};

// One record of git status --porcelain -z.
struct StatusRecord {
  std::string code;
  std::string path;
  std::string from;  // a rename's or copy's origin
};

inline constexpr size_t kDiffCap = 409'600;

// The changed files in git's order; at most limit untracked files get line
// counts, and tracked files get none when the status has more fields than limit.
// The counts are read and the untracked files counted on ctx's pool.
base::Result<std::vector<FileChange>> Changes(const Ctx& ctx, const std::string& dir,
                                              size_t limit);
// The diff text of one path. Notes that are not errors (a nested repository,
// a submodule with uncommitted work) come back as the text.
base::Result<std::string> Diff(const Ctx& ctx, const std::string& dir, const std::string& path);

// Pieces of the above, for the layer's other files and tests.
std::vector<StatusRecord> StatusRecords(std::string_view out);
std::string StatusLabel(std::string_view code);
std::vector<FileChange> ParseStatus(std::string_view out);
struct LineCount {
  int64_t added = 0;
  int64_t removed = 0;
};
base::Result<std::map<std::string, LineCount>> Numstat(const Ctx& ctx, const std::string& dir,
                                                       const std::vector<std::string>& args);
int64_t CountLines(const std::string& path, std::string& buffer);
std::string TruncateDiff(std::string text, int64_t total);
std::string RenderAsAddition(const std::string& path, std::string_view text, int64_t omitted);
bool InsideTree(std::string_view path);

}  // namespace quillmoor::gitx
