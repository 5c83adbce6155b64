// What a pane costs the machine: the processor share and resident memory of
// its program's whole process tree, with the number of processes.
//
// The process table (who is whose child) is read from /proc at most once every
// 5 s and shared by every pane; each pane measures its tree at most once per
// table and smooths the processor share with a 15 s exponential average. The
// Session keeps one UsageMeter beside its other state, guarded by a lock, and
// answers with UsageAsOf, given its program:
//
//   Usage Session::ReadUsage() { return UsageAsOf(usage_mu_, meter_,
//     tree_.process(), [&] { return exited_.load(); }, clock_.Mono()); }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "proctree/process.h"

namespace quillmoor::session {

struct Usage {
  double CPUPercent = 0;  // 100 is one whole processor
  uint64_t RSSBytes = 0;  // resident memory summed over the tree
  int Procs = 0;          // processes measured
  bool Known = false;     // a measurement exists

  bool operator==(const Usage&) const = default;
};

// The measuring state of one pane.
struct UsageMeter {
  Usage usage;                    // the last figures
  base::Clock::MonoTime usageAt;  // the table they came from; zero before the first
  std::unordered_map<int, std::chrono::nanoseconds> usageCPU;  // per process, at usageAt
  bool cpuSeeded = false;  // the share has had its first real value
};

// Who is whose child, as read at one moment.
struct procTable {
  base::Clock::MonoTime at;
  std::unordered_map<int, std::vector<int>> kids;
};

// One process's figures.
struct procMetric {
  std::chrono::nanoseconds cpu{0};  // user plus system time
  uint64_t rss = 0;                 // resident bytes
  int64_t started = 0;              // clock ticks after boot
};

// A process table re-read when missing or 5 s old. Parents is the /proc
// reader (replaceable for tests).
class ProcTableCache {
 public:
  using ParentsFn = std::function<std::optional<std::unordered_map<int, int>>()>;
  explicit ProcTableCache(ParentsFn parents = {});
  // nullptr when the process list cannot be read.
  std::shared_ptr<const procTable> Current(base::Clock::MonoTime now);

 private:
  ParentsFn parents_;
  std::mutex mu_;
  std::shared_ptr<const procTable> table_;
};

// The program-wide table.
std::shared_ptr<const procTable> currentProcTable(base::Clock::MonoTime now);

// One process's figures from /proc; nullopt when its status cannot be read or parsed.
std::optional<procMetric> procMetrics(int pid);

using MetricsFn = std::function<std::optional<procMetric>(int pid)>;

// Measures pid's tree in table into meter (the session's write lock held, the
// pane known to be running). A pane is measured at most once per table.
Usage measureUsage(UsageMeter& meter, int pid, const procTable& table,
                   const MetricsFn& metrics = procMetrics);

// The whole of a pane's Usage: zero without a process, once it has been
// reaped (its number may be another's by then) or once exited (tested by
// exited, called with mu held for writing), the stored figures when /proc
// cannot be read, else measureUsage over the program-wide table, kept only
// when the program was still unreaped after the measurement.
Usage UsageAsOf(std::shared_mutex& mu, UsageMeter& meter, const proctree::Process& proc,
                const std::function<bool()>& exited, base::Clock::MonoTime now);

}  // namespace quillmoor::session
