#include "store/instance.h"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc_stat.h"
#include "store/json_form.h"
#include "store/store.h"

namespace quillmoor::store {

const base::Error kErrAnotherStarting = base::NewSentinel("another quillmoor is starting");

namespace {

using base::Json;

// A process started this close after its record still counts as the
// record's own: the record is written a little after the process starts.
constexpr int64_t kStartSlackSeconds = 2;

struct AliveSeam {
  std::mutex mu;
  PidAlive alive;
};

AliveSeam& aliveSeam() {
  static auto* s = new AliveSeam;
  return *s;
}

bool pidAlive(int64_t pid) {
  // A pid beyond pid_t's range would wrap into a process group or "every
  // process" for kill; it cannot name a process anyway.
  if (pid <= 0 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  // A process that has ended but is not yet reaped (a killed instance's
  // parent may take a moment) still answers the signal: it runs nothing, and
  // what it left running is an orphan to end, not its own.
  if (auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid))) {
    auto fields = base::SplitProcStat(*stat);
    if (fields && fields->size() > 2 && ((*fields)[2] == "Z" || (*fields)[2] == "X")) return false;
  }
  return true;
}

base::Result<std::string> instancePath() {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/instance.json";
}

std::optional<Instance> decodeInstance(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  Instance inst;
  bool ok = form::decodeObject(*v, {{"pid", form::field(inst.PID)},
                                    {"url", form::field(inst.URL)},
                                    {"token", form::field(inst.Token)},
                                    {"started", form::field(inst.Started)}});
  if (!ok || inst.URL.empty()) return std::nullopt;
  return inst;
}

base::Time fileModTime(const struct stat& st) {
  base::Time t;
  t.unix_sec = st.st_mtim.tv_sec;
  t.nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return t;
}

// Removes the entries of folder that choose accepts and that were last
// changed no later than cutoff; answers how many went.
base::Result<int> sweepDir(const std::string& folder, const base::Time& cutoff,
                           const std::function<bool(const std::string&)>& choose) {
  auto names = base::ReadDirNames(folder);
  if (!names) return base::Unexpected(base::Errorf("read {}: {}", folder, names.error()));
  int removed = 0;
  for (const auto& name : *names) {
    if (!choose(name)) continue;
    std::string path = base::JoinPath(folder, name);
    auto st = base::Lstat(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    if (fileModTime(*st) > cutoff) continue;
    if (base::Remove(path)) ++removed;
  }
  return removed;
}

}  // namespace

PidAlive SetPidAlive(PidAlive alive) {
  std::lock_guard lock(aliveSeam().mu);
  PidAlive old = std::move(aliveSeam().alive);
  aliveSeam().alive = std::move(alive);
  return old;
}

bool ProcessAlive(int64_t pid) {
  PidAlive alive;
  {
    std::lock_guard lock(aliveSeam().mu);
    alive = aliveSeam().alive;
  }
  if (alive) return alive(pid);
  return pidAlive(pid);
}

std::optional<int64_t> startTicks(std::string_view stat) {
  // Field 21 of the status line: the 20th after the command name, whose
  // closing ")" the split finds even when the name holds ")" and spaces.
  auto fields = base::SplitProcStat(stat);
  if (!fields || fields->size() < 22) return std::nullopt;
  const std::string& f = (*fields)[21];
  int64_t ticks = 0;
  auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), ticks);
  if (ec != std::errc() || ptr != f.data() + f.size()) return std::nullopt;
  return ticks;
}

std::optional<int64_t> bootTimeFrom(std::string_view proc_stat) {
  for (const auto& line : base::Split(proc_stat, "\n")) {
    if (!base::HasPrefix(line, "btime ")) continue;
    std::string rest = base::TrimSpace(std::string_view(line).substr(6));
    int64_t sec = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), sec);
    if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
    return sec;
  }
  return std::nullopt;
}

std::optional<base::Time> ProcessStartedAt(int64_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  auto ticks = startTicks(*stat);
  if (!ticks) return std::nullopt;
  auto proc_stat = base::ReadFile("/proc/stat");
  if (!proc_stat) return std::nullopt;
  auto boot = bootTimeFrom(*proc_stat);
  if (!boot) return std::nullopt;
  const auto since_boot = base::TicksToDuration(*ticks);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
  base::Time t;
  t.unix_sec = *boot + whole.count();
  t.nsec = static_cast<int32_t>((since_boot - whole).count());
  return t;
}

bool StillRunning(const std::optional<Instance>& inst) {
  if (!inst || !ProcessAlive(inst->PID)) return false;
  if (inst->Started.IsZero()) return true;
  auto started = ProcessStartedAt(inst->PID);
  if (!started) return true;
  base::Time limit = inst->Started;
  limit.unix_sec += kStartSlackSeconds;
  return *started <= limit;
}

base::Result<std::optional<Instance>> LoadInstance() {
  auto path = instancePath();
  if (!path) return base::Unexpected(path.error());
  auto bytes = readState(*path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<Instance>();
    return base::Unexpected(base::Errorf("read instance: {}", bytes.error()));
  }
  return decodeInstance(*bytes);
}

base::Status SaveInstance(const Instance& inst) {
  auto path = instancePath();
  if (!path) return base::Unexpected(path.error());
  Json o = Json::object();
  o["pid"] = inst.PID;
  o["url"] = inst.URL;
  o["token"] = inst.Token;
  o["started"] = form::encodeTime(inst.Started);
  if (auto w = writeAtomic(*path, base::Marshal(o)); !w) {
    return base::Unexpected(base::Errorf("write instance: {}", w.error()));
  }
  return base::Ok();
}

base::Status ClearInstance() {
  auto path = instancePath();
  if (!path) return base::Unexpected(path.error());
  auto inst = LoadInstance();
  if (inst && *inst && (*inst)->PID != ::getpid() && ProcessAlive((*inst)->PID)) {
    return base::Ok();
  }
  auto removed = base::Remove(*path);
  if (!removed && !base::IsNotExist(removed.error())) return removed;
  return base::Ok();
}

base::Result<std::function<void()>> TryLockStart() {
  auto dir = Dir();
  if (!dir) return base::Unexpected(dir.error());
  std::string path = *dir + "/start.lock";
  auto fd = base::Open(path, O_RDWR | O_CREAT, 0600);  // close-on-exec
  if (!fd) return base::Unexpected(fd.error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return base::Unexpected(kErrAnotherStarting);
    return base::Unexpected(base::Error::Sys("flock", path, e));
  }
  struct Held {
    std::mutex mu;
    base::UniqueFd fd;
  };
  auto held = std::make_shared<Held>();
  held->fd = std::move(*fd);
  return std::function<void()>([held] {
    std::lock_guard lock(held->mu);
    held->fd.reset();  // closing the file drops the lock
  });
}

bool rivalRunning() {
  auto inst = LoadInstance();
  if (!inst || !*inst) return false;
  if ((*inst)->PID == ::getpid()) return false;
  return ProcessAlive((*inst)->PID);
}

SweepResult SweepSessions(std::chrono::nanoseconds max_age) {
  if (max_age <= std::chrono::nanoseconds::zero()) {
    return {0, base::Error::New(fmt::format("sweep sessions: maxAge must be positive, got {}",
                                            base::FormatDuration(max_age)))};
  }
  auto dir = Dir();
  if (!dir) return {0, dir.error()};
  base::Time cutoff = base::Time::FromSysUTC(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock().Now() - max_age));
  bool rival = rivalRunning();
  auto is_tmp = [](const std::string& name) { return name.find(".tmp") != std::string::npos; };
  int removed = 0;
  base::Error first;
  if (auto sessions = SessionsDir()) {
    auto n = sweepDir(*sessions, cutoff, [&](const std::string& name) {
      return is_tmp(name) || (!rival && base::HasSuffix(name, ".settings.json"));
    });
    if (n) {
      removed += *n;
    } else {
      first = n.error();
    }
  }
  auto n = sweepDir(*dir, cutoff, is_tmp);
  if (n) {
    removed += *n;
  } else if (!first) {
    first = n.error();
  }
  // Temporary files of atomic writes killed before their rename go sooner
  // than a day: as soon as no live write can still hold them.
  if (auto sessions = SessionsDir()) removed += sweepStaleTemps(*sessions);
  removed += sweepStaleTemps(*dir);
  return {removed, first};
}

}  // namespace quillmoor::store
