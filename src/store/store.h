// The state store's ground floor: the private state directory, the atomic
// whole-file write every rewritten state file goes through, the plain read
// every state file is read with, and the set-aside rule.
//
// A state file that cannot be read, or whose bytes make no sense, is never
// written over: it is moved aside beside itself ("<file>.unread" or
// "<file>.damaged", then ".1" to ".99" after that name) and a Kept record tells
// the windows where it now lies. There is no store object: the operations
// below share process-wide state (one resolved folder, one table of per-path
// write mutexes, one unread set, one kept list) and any thread may call them.
//
// A file under the rule is read as
//   auto dir = Dir(); auto bytes = ReadState(path); noteRead(path, err);
//   ... on bytes that do not decode: quarantine(path, "the preferences", KeptDamaged);
// and written as
//   keepUnread(path, "the preferences") then writeAtomic(path, bytes).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::base {
class Clock;
}

namespace quillmoor::store {

// Why a file was set aside. Windows are told the value.
enum KeptWhy : int {
  KeptUnread = 0,   // the file could not be read
  KeptDamaged = 1,  // it was read but did not decode, or its content is impossible
  KeptNewer = 2,    // a layout saved by a newer version of the format
};

// One file that was set aside.
struct Kept {
  std::string What;  // what the file held, worded as the subject of a sentence
  std::string Path;  // where the file now lies
  KeptWhy Why = KeptUnread;

  // The sentence that tells the user about the file.
  std::string Sentence() const;
  bool operator==(const Kept&) const = default;
};

// The state directory (<config dir>/quillmoor, mode 0700), created if missing.
// The first call per configuration directory takes over the folder of the
// program's former name when the new one does not exist yet.
base::Result<std::string> Dir();
// <state directory>/sessions, created if missing (mode 0700).
base::Result<std::string> SessionsDir();

// Replaces path (absolute) with data by a temporary file in the same folder
// (mode 0600), fsync and rename. Writes nothing when the file already holds
// exactly data. Errors are the platform's, unwrapped.
base::Status WriteAtomic(const std::string& path, std::string_view data);
base::Status writeAtomic(const std::string& path, std::string_view data);

// The longest an atomic write keeps its temporary file before the rename.
// A temporary file younger than this may belong to a live write of another
// process that has not locked it yet, so the clean-ups below leave it alone.
inline constexpr std::chrono::seconds kLiveWriteBound{60};

// Removes the temporary files that interrupted atomic writes of path left
// beside it: files named its base name, ".tmp" and decimal digits, at least
// min_age old and not held by a live write (each write locks its temporary
// file with flock until the rename; the lock dies with a killed process).
// Every atomic write does this with kLiveWriteBound before writing; a caller
// that must leave no copy of the file's old bytes (the key store) calls it
// with 0. Answers how many were removed.
int RemoveStaleTemps(const std::string& path, std::chrono::nanoseconds min_age);
// The longest a write of any process has its temporary file unlocked: the
// moment between creating and locking it. Past that, a temporary file that no
// lock holds is a killed write's, whatever its age.
inline constexpr std::chrono::seconds kUnlockedTempBound{2};
// The same for every state file in folder at once (the sweep at start), with
// kUnlockedTempBound: after a kill and a quick start again, a killed write's
// files go at once instead of staying until each file is written again.
int sweepStaleTemps(const std::string& folder);

// The whole file in one read; a missing file gives an error for which
// base::IsNotExist holds.
base::Result<std::string> ReadState(const std::string& path);
base::Result<std::string> readState(const std::string& path);

// One rename (attempted once on this platform).
base::Status RenameWithRetry(const std::string& from, const std::string& to);

// Hands out the kept list and starts a new empty one.
std::vector<Kept> TakeKept();

// --- For the store's own file formats -------------------------------------

// Records the outcome of a read: a failure other than absence puts path in
// the unread set; success or absence takes it out. err.ok() means success.
void noteRead(const std::string& path, const base::Error& err);
// Before a write of path: if its last read failed, moves it aside as
// "<path>.unread". When that cannot be done the caller must not write.
base::Status keepUnread(const std::string& path, std::string_view what);
// Moves a file whose bytes make no sense aside as "<path>.damaged".
void quarantine(const std::string& path, std::string_view what, KeptWhy why);
// The first free name among path+suffix and path+suffix+".1" .. ".99".
base::Result<std::string> asideName(const std::string& path, std::string_view suffix);
// Takes group and other permissions off path; failures are ignored.
void makePrivate(const std::string& path);
// Lexical cleaning of a project root (no file system access).
std::string normalizeRoot(std::string_view root);
bool sameRoot(std::string_view a, std::string_view b);

// --- Seams for tests ------------------------------------------------------

using StateReader = std::function<base::Result<std::string>(const std::string& path)>;
// Replaces the reader behind ReadState; an empty function restores the
// platform's. Returns the previous reader.
StateReader SetStateReader(StateReader reader);

// Called by the atomic write just before it writes the temporary file's bytes
// (step "write", with the temporary path) and before the rename (step
// "rename"), and by the take-over of the former folder before it renames that
// folder (step "adopt", with the former folder's path); an error returned here
// is taken as that step's failure. Empty means none.
using WriteFault = std::function<base::Status(std::string_view step, const std::string& tmp)>;
void SetWriteFault(WriteFault fault);

// The clock the store reads the current time from (the machine's by default);
// nullptr restores the machine's.
void SetClock(base::Clock* clock);
base::Clock& clock();

// Forgets the unread set and the kept list (each test starts clean).
void resetForTest();

}  // namespace quillmoor::store
