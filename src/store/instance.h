// Keeping to one instance per user: the instance record (instance.json) that
// lets a second start find and join the running instance, the start lock
// (start.lock) that keeps two starts from racing to become it, the process
// checks that tell a live record from one left by a dead process whose id has
// since been reused, and the sweep of stale files at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace quillmoor::store {

struct Instance {
  int64_t PID = 0;
  std::string URL;     // the window server's base address
  std::string Token;   // its access token for this run
  base::Time Started;  // zero when unknown
  bool operator==(const Instance&) const = default;
};

// What TryLockStart answers while another start holds the lock.
extern const base::Error kErrAnotherStarting;

base::Result<std::optional<Instance>> LoadInstance();
base::Status SaveInstance(const Instance& inst);
// Removes the record unless it names another live process.
base::Status ClearInstance();
// The recorded process is alive and is the one that wrote the record.
bool StillRunning(const std::optional<Instance>& inst);

bool ProcessAlive(int64_t pid);
std::optional<base::Time> ProcessStartedAt(int64_t pid);

// Takes the start lock without waiting. The answer releases it; calling it
// again does nothing.
base::Result<std::function<void()>> TryLockStart();

// What a sweep did: the files removed, and the first failure (if any). Both
// matter: a folder that could not be listed does not undo the other's removals.
struct SweepResult {
  int removed = 0;
  base::Error error;
};

// Removes old per-pane settings files (unless another instance runs) and
// temporary files of interrupted writes older than max_age; the temporary
// files of killed atomic writes (sweepStaleTemps) go as soon as no live write
// can hold them.
SweepResult SweepSessions(std::chrono::nanoseconds max_age);

// --- Internal, shared with tests -----------------------------------------

// The clock ticks since boot at which a process started, from the text of
// its /proc/<pid>/stat.
std::optional<int64_t> startTicks(std::string_view stat);
// Seconds since the epoch at boot, from the text of /proc/stat.
std::optional<int64_t> bootTimeFrom(std::string_view proc_stat);
bool rivalRunning();

using PidAlive = std::function<bool(int64_t pid)>;
// Replaces the liveness test behind ProcessAlive (empty restores the null
// signal); answers the previous one.
PidAlive SetPidAlive(PidAlive alive);

}  // namespace quillmoor::store
