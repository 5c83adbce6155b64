// Snapshots of checkouts for the conflict radar.
//
// To ask git whether two checkouts' work would merge, each checkout's whole
// state, committed or not, is turned into a commit without touching the
// checkout or its repository: a scratch folder borrows the repository's
// objects read-only (an alternates file) and receives every object written;
// each checkout gets its own index file there, seeded from its real index,
// and its staged, unstaged and untracked work is added to it and written as a
// commit whose parent is the checkout's HEAD. The paths changed since the
// checkout's merge base with its base branch come with it.
//
//   auto scratch = gitx::NewScratch(common_dir);
//   auto snap = gitx::Snapshot(ctx, dir, *scratch, base, status.HasChanges());
//   if (snap && !snap->Blank) ... snap->Commit ...
//   (*scratch)->Close();
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "gitx/run.h"

namespace quillmoor::gitx {

// "no scratch directory to work in"
extern const base::Error kErrNoScratch;
// "in the middle of an operation" (wrapped with the operation's name)
extern const base::Error kErrMidOperation;
// "too many changed files to compare"
extern const base::Error kErrTooMany;
// "the changed files are too large to compare"
extern const base::Error kErrWorkTooLarge;
// "a shallow clone cannot say whether its history is shared with the base"
extern const base::Error kErrShallow;

// The address the radar's snapshot commits are made under; the domain is
// reserved and never receives mail.
inline constexpr const char* kRadarEmail = "radar@quillmoor.invalid";

// One radar pass's scratch folder over one repository.
class Scratch {
 public:
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& Root() const { return root_; }
  // The environment entries added to every snapshot and merge command.
  const std::vector<std::string>& Env() const { return env_; }
  // Marks the scratch closed and removes its folder.
  base::Status Close();

  // The checkout's own index file in the scratch.
  std::string index(const std::string& dir) const;
  // Env followed by GIT_INDEX_FILE of the checkout's index file.
  std::vector<std::string> envFor(const std::string& dir) const;
  // The folder exists and Close has not been called.
  bool usable() const;

 private:
  friend base::Result<std::shared_ptr<Scratch>> NewScratch(const std::string& git_dir);
  Scratch() = default;
  std::string root_;
  std::vector<std::string> env_;
  std::atomic<bool> closed_{false};
};

// A new scratch folder borrowing the objects of the repository whose shared
// git folder is git_dir.
base::Result<std::shared_ptr<Scratch>> NewScratch(const std::string& git_dir);
// Removes scratch folders older than age from the temporary folder (TMPDIR,
// else /tmp); sweepScratch does it for a given folder. Failures are ignored.
void SweepScratch(std::chrono::nanoseconds age);
void sweepScratch(const std::string& tmp, std::chrono::nanoseconds age);
// The environment of a scratch whose object folder is obj; the process's own
// GIT_CONFIG_COUNT entries keep their places.
std::vector<std::string> scratchEnv(const std::string& obj);

// The result of a snapshot.
struct Snap {
  std::string Commit;  // the snapshot commit, or HEAD when no work was included
  std::string Tree;
  std::string Head;
  std::vector<std::string> Dirs;   // source folders of moves between folders, with parents
  std::vector<std::string> Paths;  // every path changed since the merge base, in git's order
  bool Blank = false;              // nothing to compare; the rest is empty
  bool Unrelated = false;          // with Blank: no history shared with the base
};

// Snapshots the checkout at dir against base (a commit; empty: HEAD itself),
// including its work when with_work.
base::Result<Snap> Snapshot(const Ctx& ctx, const std::string& dir, const Scratch& scratch,
                            const std::string& base, bool with_work);

// ---- Steps of a snapshot, exposed for tests ----

// The operation in progress in the checkout's git folder ("a merge", ...), or "".
std::string midOperation(const std::string& git_dir);
// Whether an index file's bytes are whole (its checksum holds, or it has none).
bool indexIsWhole(std::string_view data);
base::Status copyIndex(const std::string& from, const std::string& to);
// Fails with "%w: %s is %d MB" or "%w: more than %d MB in all" (kErrWorkTooLarge).
base::Status checkSize(const std::string& dir, const std::vector<std::string>& paths,
                       int64_t file_limit, int64_t total_limit);
// Untracked nested repositories of a work listing ("x/" entries that are not gitlinks).
std::vector<std::string> reposIn(const std::vector<std::string>& listed,
                                 const std::set<std::string>& gitlinks);
struct Changed {
  std::vector<std::string> paths;
  std::vector<std::string> dirs;
};
// Reads git diff --raw -z output; kErrTooMany past 1000 paths or folders.
base::Result<Changed> parseChanged(std::string_view raw);
// The scratch index file's name of a checkout folder.
std::string fnv64Hex(std::string_view s);

}  // namespace quillmoor::gitx
