/*
 * Works out what a process tree uses by comparing two looks at /proc. A shared table of parents
 * and children, re-read when it grows old, tells measureUsage which processes to visit;
 * procMetrics supplies the figures of one process. The processor share comes from the time gained
 * since the table measured before, so the meter carries per-process times from one call to the
 * next. UsageAsOf wraps this in the pane's lock and checks before and after that the process
 * number is still the program's.
 */
#include "session/usage.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include "base/proc_stat.h"
#include "base/text.h"
#include "proctree/proctree.h"

namespace quillmoor::session {

namespace {

using namespace std::chrono_literals;

constexpr auto kTableLife = 5s;
constexpr auto kShareTimeConstant = 15s;
// The root counts toward this bound, which limits the work one measurement can cause.
constexpr size_t kMaxQueued = 512;

}  // namespace

ProcTableCache::ProcTableCache(ParentsFn parents)
    : parents_(parents ? std::move(parents) : ParentsFn(proctree::Parents)) {}

// The lock is held during the read, so callers arriving together share one table. A failed read
// clears the old table, and the next call tries again. Callers may keep a table after it is
// replaced, since they share its ownership.
std::shared_ptr<const procTable> ProcTableCache::Current(base::Clock::MonoTime now) {
  std::lock_guard lk(mu_);
  if (table_ && now - table_->at < kTableLife) return table_;
  auto parents = parents_();
  if (!parents) {
    table_.reset();
    return nullptr;
  }
  auto t = std::make_shared<procTable>();
  t->at = now;
  for (const auto& [pid, ppid] : *parents) {
    if (ppid > 0 && ppid != pid) t->kids[ppid].push_back(pid);
  }
  table_ = std::move(t);
  return table_;
}

std::shared_ptr<const procTable> currentProcTable(base::Clock::MonoTime now) {
  static ProcTableCache cache;
  return cache.Current(now);
}

std::optional<procMetric> procMetrics(int pid) {
  auto f = proctree::Stat(pid);
  if (!f) return std::nullopt;
  int64_t utime, stime, started, rss;
  // Positions count from 0, so 13, 14, 21 and 23 are the fields that proc(5) numbers 14, 15, 22
  // and 24.
  if (!base::ParseInt((*f)[13], &utime) || !base::ParseInt((*f)[14], &stime) ||
      !base::ParseInt((*f)[21], &started) || !base::ParseInt((*f)[23], &rss)) {
    return std::nullopt;
  }
  procMetric m;
  m.cpu = base::TicksToDuration(utime + stime);
  static const long kPage = ::sysconf(_SC_PAGESIZE);
  // The kernel counts resident memory in pages: 250 pages of 4096 bytes are 1,024,000 bytes.
  m.rss = rss > 0 ? static_cast<uint64_t>(rss) * static_cast<uint64_t>(kPage) : 0;
  m.started = started;
  return m;
}

Usage measureUsage(UsageMeter& meter, int pid, const procTable& table, const MetricsFn& metrics) {
  if (table.at <= meter.usageAt) return meter.usage;

  struct counted {
    int pid;
    procMetric m;
  };
  std::vector<counted> seenOK;
  auto root = metrics(pid);
  // An unreadable root is not counted, but its children are still visited, without the age check
  // that needs its start time.
  if (root) seenOK.push_back({pid, *root});
  std::deque<int> queue = {pid};
  std::unordered_set<int> seen = {pid};
  size_t queued = 1;
  while (!queue.empty() && queued < kMaxQueued) {
    int entry = queue.front();
    queue.pop_front();
    auto it = table.kids.find(entry);
    if (it == table.kids.end()) continue;
    for (int child : it->second) {
      if (queued >= kMaxQueued) break;
      // Each number is visited once, so a repeated entry or a loop in the table cannot count a
      // process twice.
      if (!seen.insert(child).second) continue;
      auto m = metrics(child);
      if (!m) {
        // It just ended; its own children may still be there.
        queue.push_back(child);
        ++queued;
        continue;
      }
      // A child older than the root took over a number an earlier process had.
      if (root && m->started < root->started) continue;
      seenOK.push_back({child, *m});
      queue.push_back(child);
      ++queued;
    }
  }

  std::chrono::nanoseconds used{0};
  uint64_t rss = 0;
  std::unordered_map<int, std::chrono::nanoseconds> cpuNow;
  for (const auto& c : seenOK) {
    auto prev = meter.usageCPU.find(c.pid);
    // A process new to the meter adds all its time, a known one just its gain. A time lower than
    // before means the number changed hands, and adds nothing.
    if (prev == meter.usageCPU.end()) {
      used += c.m.cpu;
    } else if (prev->second < c.m.cpu) {
      used += c.m.cpu - prev->second;
    }
    rss += c.m.rss;
    cpuNow[c.pid] = c.m.cpu;
  }
  meter.usageCPU = std::move(cpuNow);
  const auto oldAt = meter.usageAt;
  meter.usageAt = table.at;

  if (seenOK.empty()) {
    meter.usage = Usage{};
    meter.cpuSeeded = false;
    return Usage{};
  }

  double share = 0;
  const auto interval = table.at - oldAt;
  // The first measurement has no earlier table to compare with: the share stays 0 and unseeded, so
  // the next one is taken as it is, without averaging.
  if (oldAt != base::Clock::MonoTime{} && interval > std::chrono::nanoseconds::zero()) {
    double secs = std::chrono::duration<double>(interval).count();
    double instant = 100.0 * std::chrono::duration<double>(used).count() / secs;
    if (meter.cpuSeeded) {
      double old = meter.usage.CPUPercent;
      // After 5 s, k is 1 - e^(-5/15), about 0.28, so a share of 50 with nothing used since falls
      // to about 35.8. Using the real interval keeps the pace right when tables come irregularly.
      double k = 1 - std::exp(-secs / std::chrono::duration<double>(kShareTimeConstant).count());
      share = old + k * (instant - old);
    } else {
      share = instant;
      meter.cpuSeeded = true;
    }
  }
  if (share < 0) share = 0;
  meter.usage = Usage{share, rss, static_cast<int>(seenOK.size()), true};
  return meter.usage;
}

Usage UsageAsOf(std::shared_mutex& mu, UsageMeter& meter, const proctree::Process& proc,
                const std::function<bool()>& exited, base::Clock::MonoTime now) {
  const int pid = proc.Pid();
  // A reaped program's number may already be another process's.
  if (pid <= 0 || !proc.Exists()) return Usage{};
  auto table = currentProcTable(now);
  if (!table) {
    std::shared_lock lk(mu);
    return meter.usage;
  }
  std::unique_lock lk(mu);
  if (exited()) return Usage{};
  // Measuring a copy lets the result be dropped whole if the program is reaped meanwhile.
  UsageMeter next = meter;
  Usage u = measureUsage(next, pid, *table);
  // The figures are the program's only when it still held its number after
  // they were read; otherwise they are dropped and the stored ones stay.
  if (!proc.Exists()) return Usage{};
  meter = std::move(next);
  return u;
}

}  // namespace quillmoor::session
