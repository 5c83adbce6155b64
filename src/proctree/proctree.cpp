#include "proctree/proctree.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "base/fs.h"
#include "base/proc_stat.h"
#include "base/text.h"
#include "proctree/pidfd.h"

namespace quillmoor::proctree {

namespace {

constexpr size_t kMinStatFields = 24;

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The numeric entries of /proc, in the order listed; nullopt when unreadable.
std::optional<std::vector<int>> procIds() {
  auto names = base::ReadDirNames("/proc");
  if (!names) return std::nullopt;
  std::vector<int> ids;
  ids.reserve(names->size());
  for (const auto& n : *names) {
    if (!allDigits(n) || n.size() > 9) continue;
    ids.push_back(std::stoi(n));
  }
  return ids;
}

}  // namespace

std::optional<std::vector<std::string>> splitStat(std::string_view line) {
  auto f = base::SplitProcStat(line);
  if (!f || f->size() < kMinStatFields) return std::nullopt;
  return f;
}

std::optional<std::vector<std::string>> Stat(int pid) {
  auto f = base::ReadProcStat(pid);
  if (!f || f->size() < kMinStatFields) return std::nullopt;
  return f;
}

std::optional<std::unordered_map<int, int>> Parents() {
  auto ids = procIds();
  if (!ids) return std::nullopt;
  std::unordered_map<int, int> out;
  out.reserve(ids->size());
  for (int id : *ids) {
    auto f = Stat(id);
    int64_t ppid = 0;
    if (!f || !base::ParseInt((*f)[3], &ppid)) continue;
    out[id] = static_cast<int>(ppid);
  }
  return out;
}

std::vector<int> SessionMembers(int sid) {
  std::vector<int> out;
  auto ids = procIds();
  if (!ids) return out;
  for (int id : *ids) {
    if (id == sid) continue;
    auto f = Stat(id);
    int64_t s = 0;
    if (f && base::ParseInt((*f)[5], &s) && s == sid) out.push_back(id);
  }
  return out;
}

void signalSession(pid_t leader, int sig) {
  if (leader <= 1) return;  // 0 and 1 would reach our own group or every process
  (void)::kill(-leader, sig);
  for (int m : SessionMembers(leader)) (void)::kill(m, sig);
}

bool signalLeftBehind(pid_t leader, int sig) {
  if (leader <= 1) return false;
  if (::kill(leader, 0) == 0 || errno != ESRCH) return false;
  bool any = ::kill(-leader, sig) == 0;
  for (int m : SessionMembers(leader)) {
    if (::kill(m, sig) == 0) any = true;
  }
  return any;
}

namespace {

// The session id in pid's status, or -1.
int64_t sessionOf(int pid) {
  auto f = Stat(pid);
  int64_t sid = -1;
  if (!f || !base::ParseInt((*f)[5], &sid)) return -1;
  return sid;
}

// The leader's session members, as pidfds, when the listing can be trusted:
// something holding the number sid (the leader, unreaped; or a member it left
// behind that is still in the session, which it can never rejoin once it left)
// answered after the listing. Empty otherwise.
std::vector<PidHandle> trustedMembers(const Process& leader) {
  const pid_t sid = leader.Pid();
  if (sid <= 1) return {};
  auto found = sessionMemberHandles(sid);
  if (leader.PidFd() >= 0 && pidfdAlive(leader.PidFd())) return found;
  if (auto left = leader.LeftBehind()) {
    for (const auto& m : *left) {
      if (sessionOf(m.pid) == sid && pidfdAlive(m.fd.get())) return found;
    }
  }
  return {};
}

// Sends sig to the trusted members and to what the leader left behind, each
// once; the number of sends that succeeded.
int signalMembers(const Process& leader, int sig) {
  int reached = 0;
  std::vector<pid_t> sent;
  for (const auto& m : trustedMembers(leader)) {
    if (sendPidfdSignal(m.fd.get(), sig) == 0) ++reached;
    sent.push_back(m.pid);
  }
  if (auto left = leader.LeftBehind()) {
    for (const auto& m : *left) {
      if (std::find(sent.begin(), sent.end(), m.pid) != sent.end()) continue;
      if (sendPidfdSignal(m.fd.get(), sig) == 0) ++reached;
    }
  }
  return reached;
}

}  // namespace

std::vector<PidHandle> sessionMemberHandles(int sid) {
  std::vector<PidHandle> out;
  for (int m : SessionMembers(sid)) {
    base::UniqueFd fd(openPidfd(m));
    if (!fd.valid()) continue;
    // Read after the pidfd was opened: when the status still says sid, the
    // pidfd is of that process or of one that has ended since.
    if (sessionOf(m) != sid) continue;
    out.push_back(PidHandle{m, std::move(fd)});
  }
  return out;
}

void signalSession(const Process& leader, int sig) {
  if (leader.PidFd() < 0) {
    // No pidfds on this kernel: numbers are safe only while the leader is unreaped.
    if (leader.Exists()) signalSession(leader.Pid(), sig);
    return;
  }
  (void)leader.SendSignal(sig);
  (void)signalMembers(leader, sig);
}

bool signalLeftBehind(const Process& leader, int sig) {
  if (leader.PidFd() < 0) return false;
  if (leader.Exists()) return false;
  return signalMembers(leader, sig) > 0;
}

void End(const Process& leader, base::Signal* reaped, std::chrono::nanoseconds grace) {
  if (reaped == nullptr) {
    (void)leader.SendSignal(SIGKILL);
    return;
  }
  if (!reaped->Fired()) {
    signalSession(leader, SIGHUP);
    (void)reaped->WaitFor(kHangupGrace);
    signalSession(leader, SIGKILL);
  } else if (signalLeftBehind(leader, SIGHUP)) {
    std::this_thread::sleep_for(kHangupGrace);
    (void)signalLeftBehind(leader, SIGKILL);
  }
  (void)leader.SendSignal(SIGKILL);
  if (grace > std::chrono::nanoseconds::zero()) {
    (void)reaped->WaitFor(grace);
  }
}

void Tree::End(base::Signal* reaped, std::chrono::nanoseconds grace) const {
  proctree::End(process_, reaped, grace);
}

std::shared_ptr<Ending> Ending::Start(const Process& leader, bool reaped,
                                      std::chrono::nanoseconds grace, std::function<void()> done,
                                      Runner run) {
  std::shared_ptr<Ending> e(new Ending(leader, grace, std::move(done), std::move(run)));
  std::lock_guard lk(e->mu_);
  e->reaped_ = reaped;
  // Even the first signals wait for a step: finding a session's members
  // reads all of /proc, which the caller (the command loop) has no time for.
  e->after(std::chrono::nanoseconds::zero(), &Ending::begin);
  return e;
}

Ending::~Ending() { Stop(); }

void Ending::begin() {
  std::lock_guard lk(mu_);
  if (phase_ != Phase::kStart) return;
  if (!reaped_) {
    signalSession(leader_, SIGHUP);
    phase_ = Phase::kHangup;
    after(kHangupGrace, &Ending::hangupOver);
  } else if (signalLeftBehind(leader_, SIGHUP)) {
    phase_ = Phase::kLeftBehind;
    after(kHangupGrace, &Ending::leftBehindOver);
  } else {
    (void)leader_.SendSignal(SIGKILL);
    phase_ = Phase::kFinal;
    after(std::chrono::nanoseconds::zero(), &Ending::finish);
  }
}

// Called with mu_ held, so it never waits for a step (a Timer's destructor
// may): the timers go only in Stop. A step holds the Ending only weakly
// (letting go of it cancels the steps), and runs under mu_ after testing its
// phase, so that once Stop has returned no step touches the process.
void Ending::after(std::chrono::nanoseconds d, void (Ending::*next)()) {
  std::function<void()> step = [weak = weak_from_this(), next] {
    if (auto self = weak.lock()) (self.get()->*next)();
  };
  if (d <= std::chrono::nanoseconds::zero() && run_ && run_(step)) return;
  timers_.push_back(std::make_unique<base::Timer>(base::RealClock(), d, [this, step] {
    // Only while the Ending lives: Stop waits for a running timer function.
    if (!run_ || !run_(step)) step();
  }));
}

void Ending::Reaped() {
  std::lock_guard lk(mu_);
  if (reaped_) return;
  reaped_ = true;
  // The waits end early on the reap, as End's do; the next step runs on the
  // timer service, not on the thread that reaped. The step armed before
  // finds its phase gone and does nothing.
  if (phase_ == Phase::kHangup) {
    after(std::chrono::nanoseconds::zero(), &Ending::hangupOver);
  } else if (phase_ == Phase::kFinal) {
    after(std::chrono::nanoseconds::zero(), &Ending::finish);
  }
}

void Ending::hangupOver() {
  std::lock_guard lk(mu_);
  if (phase_ != Phase::kHangup) return;
  signalSession(leader_, SIGKILL);
  (void)leader_.SendSignal(SIGKILL);
  phase_ = Phase::kFinal;
  after(reaped_ ? std::chrono::nanoseconds::zero() : grace_, &Ending::finish);
}

void Ending::leftBehindOver() {
  std::lock_guard lk(mu_);
  if (phase_ != Phase::kLeftBehind) return;
  (void)signalLeftBehind(leader_, SIGKILL);
  (void)leader_.SendSignal(SIGKILL);
  phase_ = Phase::kFinal;
  after(std::chrono::nanoseconds::zero(), &Ending::finish);
}

void Ending::finish() {
  std::function<void()> done;
  {
    std::lock_guard lk(mu_);
    if (phase_ != Phase::kFinal) return;
    phase_ = Phase::kDone;
    done = std::move(done_);
    done_ = nullptr;
  }
  if (done) done();
}

void Ending::Stop() {
  std::vector<std::unique_ptr<base::Timer>> timers;
  {
    // Waits for a step running on the pool.
    std::lock_guard lk(mu_);
    phase_ = Phase::kDone;
    done_ = nullptr;
    timers = std::move(timers_);
  }
  // Outside the lock: a step that is running is waited for.
  timers.clear();
}

base::Result<Tree> Start(Command cmd) {
  cmd.new_session = true;
  auto p = Spawn(cmd);
  if (!p) return base::Unexpected(p.error());
  return Tree(std::move(*p));
}

std::vector<bool> EndLeftovers(const std::vector<Leftover>& list) {
  std::vector<std::vector<PidHandle>> found(list.size());
  std::vector<bool> ended(list.size(), false);
  bool sent = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const Leftover& l = list[i];
    if (l.leader <= 1 || !l.ours) continue;
    PidHandle leader{.pid = l.leader, .fd = base::UniqueFd(openPidfd(l.leader))};
    const bool held = pidfdAlive(leader.fd.get());
    // A leader that is another process now leads a session of its own: the
    // recorded one is gone, since its number was free to be taken.
    if (held && !l.ours(l.leader, true)) continue;
    // While the leader is ours and held, its number is its session's alone.
    const bool whole = held && pidfdAlive(leader.fd.get());
    for (PidHandle& m : sessionMemberHandles(l.leader)) {
      if (!whole && !l.ours(m.pid, false)) continue;
      if (pidfdAlive(m.fd.get())) found[i].push_back(std::move(m));
    }
    if (whole) found[i].push_back(std::move(leader));
    for (const PidHandle& h : found[i]) {
      if (sendPidfdSignal(h.fd.get(), SIGHUP) == 0) ended[i] = sent = true;
    }
  }
  if (!sent) return ended;
  std::this_thread::sleep_for(kHangupGrace);
  std::vector<struct pollfd> dying;
  for (const auto& handles : found) {
    for (const PidHandle& h : handles) {
      if (sendPidfdSignal(h.fd.get(), SIGKILL) == 0) dying.push_back({h.fd.get(), POLLIN, 0});
    }
  }
  // A kill is delivered, not done, when it is sent: a process of a restored
  // pane's earlier start could still be writing its conversation when the
  // pane resumes it. Its pidfd turns readable once it has exited.
  const auto until = std::chrono::steady_clock::now() + kKillWait;
  while (!dying.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int n = ::poll(dying.data(), dying.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    std::erase_if(dying, [](const struct pollfd& p) { return p.revents != 0; });
  }
  return ended;
}

void KillTree(pid_t leader) {
  signalSession(leader, SIGHUP);
  std::this_thread::sleep_for(kHangupGrace);
  signalSession(leader, SIGKILL);
}

}  // namespace quillmoor::proctree
