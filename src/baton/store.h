// The baton store: saved batons, one text file each, in the state directory's
// "batons" folder, with small JSON records beside them (where each baton came
// from, when each was last used, the prune record, overflow copies and their
// failed removals).
//
// A Store is only the folder's path: every operation goes to the file system,
// so any number of handles, in one process or several, see the same state.
// A baton file is created once and never rewritten; reads are careful (a
// baton is text another agent will be told to act on), so anything but a plain
// regular file of at most 1 MiB is refused. Pruning removes batons nobody has
// used for the retention period, and stops, removing nothing, whenever its
// evidence (clock, records, saved layouts) looks unreliable.
//
//   auto store = baton::Open();
//   if (auto err = store->Save(b); !err && base::Is(err.error(), kErrAlreadySaved))
//     store->Touch(b.ID);
//   auto [removed, err] = store->Prune(std::chrono::days(30), now, keep);
//
// Records are read and written under one process-wide lock; between processes
// a record is replaced by rename, so readers never see half of one, and of two
// writers at once the later one wins.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "baton/baton.h"

namespace quillmoor::baton {

// The error of a Save whose id is already saved; callers count it as a use.
extern const base::Error kErrAlreadySaved;  // "a baton with that id is already saved"
extern const base::Error kErrNoSuchBaton;   // "no such baton"

using WallTime = std::chrono::system_clock::time_point;

// Whether id stays; called by pruning and the overflow cleaner.
using KeepFunc = std::function<bool(const std::string& id)>;

// Checks an opened file before it is read; its error refuses the file.
using FileCheck = std::function<base::Status(int fd)>;

struct PruneResult {
  std::vector<std::string> removed;  // in removal order
  base::Error err;
};

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  // <folder>/<id>.md, or "" when id is not a baton id.
  std::string Path(std::string_view id) const;

  // Creates <id>.md once (mode 0600); a second save of an id fails with
  // kErrAlreadySaved.
  base::Status Save(const Baton& b) const;
  base::Result<Baton> Load(std::string_view id) const;
  // Every loadable baton, newest first.
  base::Result<std::vector<Baton>> List() const;

  // Where a baton came from; "" when nothing is recorded or readable.
  std::string Source(std::string_view id) const;
  base::Status SetSource(std::string_view id, std::string_view source) const;

  // Records a use of a stored baton. Never fails.
  void Touch(std::string_view id) const;
  // Marks the baton as just started from: it stays for an hour.
  void MarkInUse(std::string_view id) const;
  // Removes up to half of the batons unused for retention (at least one),
  // oldest first, unless a saved layout names them, they are marked in use or
  // keep says so. A stop for unreliable evidence removes nothing.
  PruneResult Prune(std::chrono::nanoseconds retention, WallTime now, const KeepFunc& keep) const;

  // Records that the overflow copy at path belongs to baton id.
  base::Status NoteOverflow(std::string_view id, const std::string& path) const;

  // ---- Inner operations (internal; exposed for the package's tests) ----

  enum class RecordState { kSound, kDamaged, kUnreadable };
  std::string recordPath(std::string_view name) const;
  RecordState recordStateOnce(std::string_view name) const;
  RecordState recordState(std::string_view name) const;
  void settle(const std::vector<std::string_view>& names) const;
  // The newest sound temporary copy of a record.
  bool tempCopy(std::string_view name, std::string* bytes) const;
  // used.json, prune.json: (map, ok).
  std::pair<std::map<std::string, std::string>, bool> readTimes(std::string_view name) const;
  base::Status writeJSON(std::string_view name, const std::map<std::string, std::string>& m) const;
  base::Status writeJSON(std::string_view name,
                         const std::map<std::string, std::vector<std::string>>& m) const;
  base::Status writeJSON(std::string_view name, const std::map<std::string, int64_t>& m) const;
  base::Status keepAside(std::string_view name) const;
  bool restartRecord(std::string_view name) const;
  void sweepTemps(WallTime now) const;
  bool isNeededCopy(std::string_view fileName) const;

  std::string pruneKey(std::string_view key) const;
  void setPruneKey(std::string_view key, const std::string& text) const;
  void setPruneKeyHeld(std::string_view key, const std::string& text) const;
  bool leased(std::string_view id, WallTime now) const;
  void sweepMarks(WallTime now) const;

  std::pair<std::map<std::string, std::vector<std::string>>, bool> readOverflows() const;
  std::map<std::string, int64_t> readRetries() const;
  // Starts the overflow cleaner unless one runs in this process.
  void cleanOverflowSoon(std::vector<std::string> removed, std::set<std::string> named,
                         WallTime cutoff, WallTime now, KeepFunc keep) const;
  void cleanOverflow(const std::vector<std::string>& removed, const std::set<std::string>& named,
                     WallTime cutoff, WallTime now, const KeepFunc& keep) const;

 private:
  base::Status writeBytes(std::string_view name, const std::string& bytes, bool empty) const;
  std::map<std::string, std::string> readSources() const;
  void noteSeen(WallTime now) const;
  void logDaily(std::string_view key, WallTime now, const std::string& line) const;
  bool clockOK(WallTime now, base::Error* err) const;
  std::string holdFrom() const;
  void restartPruneRecord(WallTime now) const;
  std::pair<std::vector<std::string>, std::vector<std::string>> damagedRecords() const;
  bool unreadableLongEnough(const std::vector<std::string>& names, WallTime now) const;
  void clearUnreadable(const std::vector<std::string>& names) const;
  base::Error layoutsOK(std::set<std::string>& ids, const std::vector<std::string>& unreadable,
                        const base::Error& listErr, WallTime now) const;

  std::string dir_;
};

// The store of <state directory>/batons; creates nothing.
base::Result<Store> Open();

// Reads a baton from any file (a notes file named as a baton); a file without
// front matter becomes a baton whose title is the file's name and whose
// "Where things stand" is its text.
base::Result<Baton> ReadFileVerified(const std::string& path, const FileCheck& check);

// Opens a file for reading only.
base::Result<base::UniqueFd> openShared(const std::string& path);

// The store's log lines ("baton: ..."), handed to fn once it is installed;
// before that they go to standard error after "quillmoor: ".
void SetLogFunc(std::function<void(const std::string& line)> fn);
void logBaton(const std::string& line);

// ---- Free pieces (for the package's tests) ----

// Whether bytes have the shape of the named record.
bool recordShape(std::string_view name, std::string_view bytes);
// The time in an id (its first 15 characters, UTC); the zero time when short.
WallTime idTime(std::string_view id);
// Every baton id named anywhere in the saved layouts of the state directory,
// the layouts that could not be opened, and a listing error.
struct LayoutRefs {
  std::set<std::string> ids;
  std::vector<std::string> unreadable;
  base::Error err;
};
LayoutRefs layoutRefs(const std::string& stateDir);
// Adds every id in the stream to ids, reading 1 MiB at a time.
void scanIDs(int fd, std::set<std::string>& ids);
// Whether path is where framing puts the overflow copy of id.
bool overflowName(std::string_view path, std::string_view id);
bool overflowOld(const std::string& path, WallTime cutoff);
bool removeOverflow(const std::string& path, std::string_view id, std::chrono::nanoseconds limit);
// Overflow cleaners running in this process (tests wait for it to fall to 0).
int runningCleaners();

// Test seams: the clock of uses, marks and the clock watch; the rename that
// puts records in place; the removal of overflow copies. Null or empty: the
// machine's own.
void setWatchClock(base::Clock* clock);
void setRecordRename(std::function<int(const char* from, const char* to)> fn);
void setOverflowRemove(std::function<int(const char* path)> fn);

}  // namespace quillmoor::baton
