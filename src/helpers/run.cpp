/*
 * Keeps the record of a helper's run on disk, picks a port, finds out who listens on a port, and
 * ends process groups. A record names a process by pid and start time, so that a reused pid is not
 * taken for the old process before it is reported as running or signalled. Port ownership joins
 * two views of /proc: listening sockets by inode, and the socket inodes that processes have open.
 * A process group needs the order waitExited, drain, release, reap, because the unreaped leader
 * keeps the group's number from being reused.
 */
#include "helpers/run.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/defer.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/proc_stat.h"
#include "proctree/pidfd.h"
#include "proctree/process.h"

namespace quillmoor::helpers {

// ---- The run record ----

std::pair<RunInfo, bool> Store::ReadRun(std::string_view id) const {
  if (!validID(id)) return {RunInfo{}, false};
  auto text = base::ReadFile(runFile(id));
  if (!text) return {RunInfo{}, false};
  auto j = base::Parse(*text);
  if (!j || !j->is_object()) return {RunInfo{}, false};
  // A member of the wrong type, or a time that does not read, makes the
  // whole record unreadable, as a partial write would.
  RunInfo r;
  auto readTime = [&](std::string_view key, base::Time& out) {
    const base::Json* m = base::Find(*j, key);
    if (m == nullptr || m->is_null()) return true;
    if (!m->is_string()) return false;
    auto parsed = base::ParseRFC3339(m->get<std::string>());
    if (!parsed) return false;
    out = *parsed;
    return true;
  };
  const bool ok = base::GetInt(*j, "pid", r.PID) && readTime("started", r.Started) &&
                  base::GetInt(*j, "port", r.Port) && readTime("startedAt", r.StartedAt) &&
                  base::GetInt(*j, "ownerPid", r.OwnerPID) &&
                  readTime("ownerStarted", r.OwnerStarted) &&
                  base::GetBool(*j, "starting", r.Starting);
  if (!ok) return {RunInfo{}, false};
  // Two kinds of record count: one with the helper's own pid, and one still starting, where the
  // owner's pid is enough. Pid 0 with starting and ownerPid 40 is accepted; without starting it is
  // treated as no record.
  if (r.PID > 0 || (r.Starting && r.OwnerPID > 0)) return {r, true};
  return {RunInfo{}, false};
}

base::Status Store::writeRun(std::string_view id, const RunInfo& r) const {
  if (auto st = base::MkdirAll(helperDir(id), 0700); !st) return st;
  base::Json j = base::Json::object();
  j["pid"] = r.PID;
  j["started"] = base::FormatRFC3339(r.Started);
  j["port"] = r.Port;
  j["startedAt"] = base::FormatRFC3339(r.StartedAt.UTC());
  if (r.OwnerPID != 0) j["ownerPid"] = r.OwnerPID;
  j["ownerStarted"] = base::FormatRFC3339(r.OwnerStarted);
  if (r.Starting) j["starting"] = true;
  return writeFileAtomic(runFile(id), base::MarshalCompact(j), 0600);
}

// One removal being retried: a chain of one-second timers, each arming the
// next. stopped is set (under mu) when the store goes; a tick that sees it
// does nothing, so the owner's test is never asked after that.
struct Store::Retry {
  std::string id, path;
  std::shared_ptr<Owner> owner;
  std::chrono::steady_clock::time_point until;
  std::mutex mu;
  std::unique_ptr<base::Timer> timer;
  bool stopped = false;
  std::atomic<bool> done{false};

  // The timer's function holds a weak pointer: Retry owns the timer, so a shared one would form a
  // cycle and keep both alive. Callers hold r->mu, as r->timer is replaced here.
  static void arm(const std::shared_ptr<Retry>& r) {
    r->timer =
        base::AfterFunc(base::RealClock(), std::chrono::seconds(1), [w = std::weak_ptr<Retry>(r)] {
          if (auto self = w.lock()) tick(self);
        });
  }
  static void tick(const std::shared_ptr<Retry>& r) {
    std::lock_guard lock(r->mu);
    if (r->stopped || r->done.load()) return;
    // The order matters: the owner is asked first, so that the record of a newly active run is not
    // unlinked. The deadline is tested last, after one more attempt.
    if (r->owner->active(r->id) || ::unlink(r->path.c_str()) == 0 || errno == ENOENT ||
        std::chrono::steady_clock::now() >= r->until) {
      r->done.store(true);
      return;
    }
    // Replaces (and so destroys) the timer running this tick, which a timer's
    // own function may do.
    arm(r);
  }
};

Store::Store(std::string root) : Root(std::move(root)), owner_(std::make_shared<Owner>()) {}

Store::~Store() {
  std::vector<std::shared_ptr<Retry>> left;
  {
    std::lock_guard lock(retryMu_);
    left.swap(retries_);
  }
  for (const auto& r : left) {
    std::unique_ptr<base::Timer> t;
    {
      std::lock_guard lock(r->mu);
      r->stopped = true;
      // Moved out so that it is destroyed after mu is let go: a running tick needs mu, and waiting
      // for it while holding mu would deadlock.
      t = std::move(r->timer);
    }
    // Cancels the next tick, or waits for one already running (which sees
    // stopped and returns).
    t.reset();
  }
}

bool Store::Owner::active(std::string_view id) {
  std::function<bool(std::string_view)> test;
  {
    std::lock_guard lock(ownMu);
    // The test is copied and then called without ownMu, so it may itself come back into
    // ownerActive or bindOwner without a deadlock.
    test = ownActive;
  }
  return test ? test(id) : false;
}

void Store::clearRun(std::string_view id) const {
  const std::string path = runFile(id);
  for (int i = 0; i < 5; ++i) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Something holds the file (or stands in its place): keep trying in the
  // background rather than hold up the stop, and leave off as soon as a new
  // run of the helper is active, whose record this then is.
  auto r = std::make_shared<Retry>();
  r->id = std::string(id);
  r->path = path;
  r->owner = owner_;
  r->until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::lock_guard lock(retryMu_);
  std::erase_if(retries_, [](const std::shared_ptr<Retry>& x) { return x->done.load(); });
  {
    std::lock_guard rl(r->mu);
    Retry::arm(r);
  }
  retries_.push_back(std::move(r));
}

bool Store::clearRetrying(std::string_view id) const {
  std::lock_guard lock(retryMu_);
  for (const auto& r : retries_) {
    if (r->id == id && !r->done.load()) return true;
  }
  return false;
}

void Store::bindOwner(int64_t pid, std::function<bool(std::string_view id)> active) {
  std::lock_guard lock(owner_->ownMu);
  owner_->ownPID = pid;
  owner_->ownActive = std::move(active);
}

bool Store::ownerActive(std::string_view id) const { return owner_->active(id); }

bool Store::ownLeftover(std::string_view id, const RunInfo& r) const {
  int64_t pid = 0;
  std::function<bool(std::string_view)> test;
  {
    std::lock_guard lock(owner_->ownMu);
    pid = owner_->ownPID;
    test = owner_->ownActive;
  }
  // Without a test, or with a record from another owner, this process cannot judge; false then
  // leaves the decision to RunningPID's check of the owner process.
  if (!test || r.OwnerPID != pid) return false;
  return !test(id);
}

std::pair<int64_t, bool> Store::RunningPID(std::string_view id) const {
  auto [r, ok] = ReadRun(id);
  if (!ok) return {0, false};
  // A record with a pid is settled by that process alone. A starting record has none yet, so the
  // owner's pid is returned in its place, unless the owner is this process and has no active run
  // of the helper.
  if (r.PID > 0) {
    if (sameProcess(true, r.PID, r.Started)) return {r.PID, true};
    return {0, false};
  }
  if (ownLeftover(id, r)) return {0, false};
  if (r.OwnerPID > 0 && sameProcess(true, r.OwnerPID, r.OwnerStarted)) return {r.OwnerPID, true};
  return {0, false};
}

// ---- Ports ----

base::Result<int> ChoosePort(int preferred) {
  auto tryListen = [](int port) -> base::Result<int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::Unexpected(base::Error::Sys("socket", errno));
    base::Defer closeIt([&] { ::close(fd); });
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      return base::Unexpected(base::Error::Sys("listen tcp 127.0.0.1", errno));
    }
    socklen_t len = sizeof a;
    // For port 0 the kernel picks the port at bind, and getsockname tells which one it was.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
      return base::Unexpected(base::Error::New("find a free port: unexpected address"));
    }
    return static_cast<int>(ntohs(a.sin_port));
  };
  // A preferred port that is out of range or taken is not an error: 80, or a busy 8080, leads to a
  // port the kernel picks.
  if (preferred >= 1024 && preferred <= 65535) {
    if (auto p = tryListen(preferred)) return *p;
  }
  auto p = tryListen(0);
  if (!p) return base::Unexpected(base::Errorf("find a free port: {}", p.error()));
  return *p;
}

// ---- Console break ----

base::Status CtrlBreak(int64_t) {
  return base::Unexpected(base::Error::New("CTRL_BREAK is only used on Windows"));
}

base::Status CtrlBreakHelper(const Store& s, int64_t pid) {
  if (pid > 0) {
    // The pid must match both the pid and the start time in a catalogue helper's record. A match
    // still ends in an error here, since CtrlBreak just fails; only the text differs.
    for (const Entry& e : Catalogue()) {
      auto [r, ok] = s.ReadRun(e.ID);
      if (ok && r.PID == pid && sameProcess(false, pid, r.Started)) return CtrlBreak(pid);
    }
  }
  return base::Unexpected(base::Errorf(
      "process {} is not a helper that Quillmoor started, so no signal was sent to it", pid));
}

// ---- Who holds a port ----

namespace {

bool parseHex(std::string_view s, uint64_t& out) {
  // Sixteen digits are the most that fit in 64 bits, so the sum below cannot overflow. "1F90"
  // gives 1*4096 + 15*256 + 9*16 + 0 = 8080.
  if (s.empty() || s.size() > 16) return false;
  out = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

bool numericName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<listenerRow> parseProcNetTCP(std::string_view text, int port) {
  std::vector<listenerRow> rows;
  auto lines = base::Split(text, "\n");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = base::Fields(lines[i]);
    if (f.size() < 10 || f[3] != "0A") continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    uint64_t p = 0, inode = 0;
    if (!parseHex(std::string_view(f[1]).substr(colon + 1), p) ||
        p != static_cast<uint64_t>(port)) {
      continue;
    }
    int64_t in = 0;
    if (!base::ParseInt(f[9], &in) || in <= 0) continue;
    inode = static_cast<uint64_t>(in);
    std::string_view addr = std::string_view(f[1]).substr(0, colon);
    int cls = 0;
    if (addr.size() == 8) {
      uint64_t v = 0;
      if (!parseHex(addr, v)) continue;
      cls = v == 0 ? 2 : (addr == "0100007F" ? 1 : 0);
    } else if (addr.size() == 32) {
      uint64_t w[4];
      bool ok = true;
      for (int k = 0; k < 4; ++k) ok = ok && parseHex(addr.substr(k * 8, 8), w[k]);
      if (!ok) continue;
      if (w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0) {
        cls = 2;
      } else if (w[0] == 0 && w[1] == 0 && w[2] == 0xFFFF0000 && w[3] == 0x0100007F) {
        cls = 1;
      }
    } else {
      continue;
    }
    rows.push_back({cls, inode});
  }
  return rows;
}

int decide(const std::vector<listenerRow>& rows, const std::set<uint64_t>& inside,
           const std::set<uint64_t>& outside) {
  bool loopback = false;
  for (const auto& r : rows) loopback = loopback || r.cls == 1;
  const int want = loopback ? 1 : 2;
  bool any = false, unknown = false;
  for (const auto& r : rows) {
    if (r.cls != want) continue;
    any = true;
    // Inside is tested first, so a socket shared with an outside process still counts as the
    // helper's. One outside holder decides for 2 at once; a socket in neither set gives 0 unless a
    // later row gives 2.
    if (inside.contains(r.holder)) continue;
    if (outside.contains(r.holder)) return 2;
    unknown = true;
  }
  if (!any || unknown) return 0;
  return 1;
}

std::set<uint64_t> socketsHeldBy(int64_t pid) {
  std::set<uint64_t> out;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  auto names = base::ReadDirNames(dir);
  // A process that has gone, or whose descriptors this user may not read, gives an empty set, so
  // its sockets can end up as unknown in decide.
  if (!names) return out;
  for (const std::string& n : *names) {
    auto target = base::Readlink(dir + "/" + n);
    if (!target || !target->starts_with("socket:[") || target->back() != ']') continue;
    int64_t inode = 0;
    // "socket:[12345]" has 14 characters, so substr(8, 5) leaves "12345".
    if (base::ParseInt(target->substr(8, target->size() - 9), &inode) && inode > 0) {
      out.insert(static_cast<uint64_t>(inode));
    }
  }
  return out;
}

std::pair<std::vector<int64_t>, bool> groupMembers(int64_t pgid) {
  auto names = base::ReadDirNames("/proc");
  if (!names) return {{}, false};
  struct Row {
    int64_t pid, ppid, pgrp;
  };
  std::vector<Row> table;
  for (const std::string& n : *names) {
    if (!numericName(n)) continue;
    int64_t pid = 0;
    if (!base::ParseInt(n, &pid)) continue;
    auto f = base::ReadProcStat(static_cast<int>(pid));
    if (!f || f->size() < 5) continue;
    int64_t ppid = 0, pgrp = 0;
    if (!base::ParseInt((*f)[3], &ppid) || !base::ParseInt((*f)[4], &pgrp)) continue;
    table.push_back({pid, ppid, pgrp});
  }
  std::set<int64_t> members{pgid};
  for (const Row& r : table) {
    if (r.pgrp == pgid) members.insert(r.pid);
  }
  // Adds children of members, also those that moved to another group. A child can come before its
  // parent in the table, so passes repeat until one adds nothing: with 101 a member, 200 under 101
  // and 201 under 200 may need two. The limit of 32 bounds the loop.
  for (int pass = 0; pass < 32; ++pass) {
    bool added = false;
    for (const Row& r : table) {
      if (members.contains(r.ppid) && members.insert(r.pid).second) added = true;
    }
    if (!added) break;
  }
  return {std::vector<int64_t>(members.begin(), members.end()), true};
}

std::pair<int, std::string> platformListenerOwner(int port, const std::vector<int64_t>& members) {
  std::vector<listenerRow> rows;
  bool read = false;
  // Both tables are read, as an IPv6 socket may also take IPv4 connections; one readable table is
  // enough to go on.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = base::ReadFile(table);
    if (!text) continue;
    read = true;
    auto r = parseProcNetTCP(*text, port);
    rows.insert(rows.end(), r.begin(), r.end());
  }
  if (!read) return {0, "/proc/net/tcp could not be read"};
  std::set<int64_t> memberSet(members.begin(), members.end());
  std::set<uint64_t> inside, outside;
  for (int64_t m : members) {
    auto s = socketsHeldBy(m);
    inside.insert(s.begin(), s.end());
  }
  if (auto names = base::ReadDirNames("/proc")) {
    for (const std::string& n : *names) {
      int64_t pid = 0;
      if (!numericName(n) || !base::ParseInt(n, &pid) || memberSet.contains(pid)) continue;
      auto s = socketsHeldBy(pid);
      outside.insert(s.begin(), s.end());
    }
  }
  switch (decide(rows, inside, outside)) {
    case 1:
      return {1, ""};
    case 2:
      return {2, "a socket on the port is held by a process outside the helper"};
    default:
      return {0, "who holds the socket on the port could not be found"};
  }
}

std::pair<int, std::string> portOwner(int port, int64_t pgid) {
  auto [members, ok] = groupMembers(pgid);
  if (!ok) return {0, "the helper's processes could not be listed"};
  return platformListenerOwner(port, members);
}

// ---- Process groups ----

void procGroup::waitExited() const {
  // WNOWAIT leaves the exited leader unreaped, so its pid, which is also the group's number, stays
  // taken until reap.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

namespace {

// A live process other than the leader is in group pgid. The leader itself
// does not count: drain is for after it exited, and while it waits unreaped
// its zombie alone would keep a signal to the group "delivered".
bool othersInGroup(pid_t pgid) {
  auto names = base::ReadDirNames("/proc");
  // Without /proc, signal 0 only asks whether the group exists, and then the unreaped leader
  // counts too.
  if (!names) return ::kill(-pgid, 0) == 0;
  for (const std::string& n : *names) {
    if (!numericName(n)) continue;
    int64_t pid = 0;
    if (!base::ParseInt(n, &pid) || pid == pgid) continue;
    auto f = base::ReadProcStat(static_cast<int>(pid));
    if (!f || f->size() < 5) continue;
    if ((*f)[2] == "Z") continue;
    if ((*f)[4] == std::to_string(pgid)) return true;
  }
  return false;
}

}  // namespace

// Returns when the others are gone or the deadline has passed, without saying which; a release
// after it kills what is left.
void procGroup::drain(std::chrono::steady_clock::time_point deadline) const {
  while (std::chrono::steady_clock::now() < deadline) {
    if (!othersInGroup(pid_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void procGroup::release() {
  if (released_.exchange(true)) return;
  if (reaped_.load()) return;
  // Only an exited leader that is still our unreaped child pins the group's
  // number; a running leader is not ours to end here, and after the reap the
  // number may name someone else's group.
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when the child has not exited yet; si_pid still being 0
  // tells that case from an exited leader.
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) return;
  if (info.si_pid != pid_) return;
  (void)::kill(-pid_, SIGKILL);
}

int procGroup::reap() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  reaped_.store(true);
  return got == pid_ ? status : -1;
}

// ---- Leftovers ----

base::Status terminateStale(int64_t pid, const base::Time& started,
                            std::chrono::milliseconds grace) {
  auto refuse = [&] {
    return base::Unexpected(base::Errorf(
        "process {} is not the helper that was recorded, so no signal was sent to it", pid));
  };
  if (pid <= 0 || started.IsZero()) return refuse();
  base::UniqueFd pidfd(proctree::openPidfd(static_cast<pid_t>(pid)));
  if (!pidfd.valid()) {
    if (errno == ESRCH) return {};
    return refuse();
  }
  // The pidfd holds the process from here on; its start time says whether
  // it is the one that was recorded.
  if (!sameProcess(false, pid, started)) return refuse();
  // A negative pid signals a whole group, so it is used only when the process is alive and its
  // group number equals its own pid. A process that leads no group gets the signal alone, through
  // the pidfd.
  auto leadsGroup = [&] {
    if (!proctree::pidfdAlive(pidfd.get())) return false;
    auto f = base::ReadProcStat(static_cast<int>(pid));
    return f && f->size() > 4 && (*f)[4] == std::to_string(pid);
  };
  bool sent = leadsGroup() && ::kill(-static_cast<pid_t>(pid), SIGINT) == 0;
  if (!sent && proctree::sendPidfdSignal(pidfd.get(), SIGINT) != 0) {
    if (errno == ESRCH) return {};
    return base::Unexpected(base::Error::Sys("signal", errno));
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  int ms = static_cast<int>(grace.count());
  // A pidfd becomes readable when its process exits. A negative grace counts as 0, which checks
  // once without waiting.
  if (::poll(&p, 1, ms > 0 ? ms : 0) > 0) return {};
  // Asked again because the process may have changed or exited during the wait. The signal through
  // the pidfd covers one that leads no group. Success does not mean that the process has exited
  // yet.
  if (leadsGroup()) (void)::kill(-static_cast<pid_t>(pid), SIGKILL);
  (void)proctree::sendPidfdSignal(pidfd.get(), SIGKILL);
  return {};
}

bool commandMentions(int64_t pid, std::string_view text) {
  proctree::Command cmd;
  auto ps = base::LookPath("ps");
  if (!ps) return false;
  cmd.path = *ps;
  // The form args= prints the command line without a heading, so a match comes from the process
  // itself. For a pid that is gone ps fails, and the answer is false.
  cmd.args = {"ps", "-o", "args=", "-p", std::to_string(pid)};
  auto r = proctree::Output(cmd, std::chrono::seconds(5), std::chrono::seconds(1));
  return r.Success() && r.out.find(text) != std::string::npos;
}

}  // namespace quillmoor::helpers
