// Where each helper's files live under the state directory, and the small
// operations on them: which version is current (current.json, the only
// place that says so), what was installed (install.json), the last port, the
// sweep of half-finished installs, uninstalling and purging data; the checks
// around installed files (integrity before every start, the version
// high-water mark in trust.json, the version rules); and the run record
// (run.json) through which every instance learns who runs a helper.
//
// Operations that take an id from outside check it against the id pattern
// first, so an id that passes can hold no separator and no "..".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "helpers/catalog.h"

namespace quillmoor::helpers {

// install.json of one installed version.
struct InstallInfo {
  std::string version, source, sha256, binarySha256;
  base::Time installedAt;
};

// run.json.
struct RunInfo {
  int64_t PID = 0;
  base::Time Started;
  int Port = 0;
  base::Time StartedAt;
  int64_t OwnerPID = 0;
  base::Time OwnerStarted;
  bool Starting = false;
};

// Failures of the integrity check: the install is not sound (offer a repair).
struct IntegrityError {
  std::string Msg;
};
// trust.json could not be read (Err set) or is damaged (Err empty).
struct TrustReadError {
  std::string Path;
  base::Error Err;
};
struct TrustWriteError {
  std::string Path;
  base::Error Err;
};
base::Error integrityError(std::string msg);
base::Error trustReadError(const std::string& path, base::Error err);
base::Error trustWriteError(const std::string& path, base::Error err);

extern const base::Error kErrOlderThanMark;     // "version is older than the newest signed ..."
extern const base::Error kErrOlderThanMinimum;  // "version is older than the oldest this build ..."
extern const base::Error kErrDowngrade;         // "version is older than the installed one"
extern const base::Error kErrAlreadyInstalled;  // "that version is already installed"

class Store {
 public:
  explicit Store(std::string root);
  // Stops the record removals still being retried.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string Root;  // <state>/apps

  std::string helperDir(std::string_view id) const;
  std::string versionsDir(std::string_view id) const;
  std::string versionDir(std::string_view id, std::string_view version) const;
  std::string currentFile(std::string_view id) const;
  std::string runFile(std::string_view id) const;
  std::string logsDir(std::string_view id) const;
  std::string logFile(std::string_view id) const;
  std::string LogFile(std::string_view id) const { return logFile(id); }
  std::string DataDir(std::string_view id) const;
  std::string trustFile(std::string_view id) const;
  std::string lastPortFile(std::string_view id) const;

  // The current version, or nothing.
  std::pair<std::string, bool> Current(std::string_view id) const;
  // The current version's install record (only the version when it cannot
  // be read), or false when nothing is current.
  std::pair<InstallInfo, bool> Info(std::string_view id) const;
  // The current version's program, or "%s is not installed".
  base::Result<std::string> BinaryPath(std::string_view os, const Entry& e) const;
  bool HasData(std::string_view id) const;
  bool HasTrustRecord(std::string_view id) const;
  // Removes staging.new-* and .tmp-* entries an hour old or older.
  int SweepStaging(std::string_view id, std::chrono::system_clock::time_point now) const;
  base::Status Uninstall(std::string_view id, bool purge) const;
  base::Status PurgeData(std::string_view id) const;
  int lastPort(std::string_view id) const;
  void saveLastPort(std::string_view id, int port) const;

  // ---- Integrity and the high-water mark ----
  base::Status VerifyInstall(std::string_view os, const Entry& e) const;
  std::string HighWater(std::string_view id) const;
  base::Result<std::string> highWaterChecked(std::string_view id) const;
  base::Status raiseHighWater(std::string_view id, std::string_view version) const;

  // ---- Run records and the owner binding ----
  std::pair<RunInfo, bool> ReadRun(std::string_view id) const;
  base::Status writeRun(std::string_view id, const RunInfo& r) const;
  // Removes run.json: five tries 20 ms apart, then once a second on the
  // clock's timer service for up to a minute, given up as soon as the bound
  // owner has the helper active again (the record is then a new run's).
  void clearRun(std::string_view id) const;
  // A removal of id's record is still being retried (exposed for tests).
  bool clearRetrying(std::string_view id) const;
  // active must stay callable for as long as the store lives: the removal
  // retries ask it.
  void bindOwner(int64_t pid, std::function<bool(std::string_view id)> active);
  bool ownerActive(std::string_view id) const;
  bool ownLeftover(std::string_view id, const RunInfo& r) const;
  std::pair<int64_t, bool> RunningPID(std::string_view id) const;

 private:
  // The owner binding, shared with the removal retries, which may outlive a
  // call but never the store.
  struct Owner {
    std::mutex ownMu;
    int64_t ownPID = 0;
    std::function<bool(std::string_view)> ownActive;
    bool active(std::string_view id);
  };
  struct Retry;
  std::shared_ptr<Owner> owner_;
  mutable std::mutex retryMu_;
  mutable std::vector<std::shared_ptr<Retry>> retries_;
};

// <state>/apps (the state directory is made when missing).
base::Result<std::unique_ptr<Store>> DefaultStore();

// A temporary ".tmp-<name>-<random>" beside path, flushed, given mode and
// renamed over path; removed on failure, leaving path untouched.
base::Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// ---- Version rules ----
bool validVersion(std::string_view v);
base::Status checkHighWater(std::string_view version, std::string_view mark, bool mayDowngrade);
base::Status checkVersion(std::string_view version, std::string_view installed, bool mayDowngrade,
                          const Entry& e);
bool UpdateAvailable(std::string_view latest, std::string_view installed, const Entry& e);

// The SHA-256 of a file's bytes, lower-case hexadecimal.
base::Result<std::string> fileSHA256(const std::string& path);
// The folder exists and, looked at without following links, is a folder.
base::Status plainDir(const std::string& path);

// ---- Processes ----
// The recorded process is alive and started within 2 s of started; assume
// decides when either start time is unknown.
bool sameProcess(bool assume, int64_t pid, const base::Time& started);
// The start time of a live process, or the zero time.
base::Time processStarted(int64_t pid);

}  // namespace quillmoor::helpers
