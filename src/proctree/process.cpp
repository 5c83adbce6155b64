#include "proctree/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "proctree/pidfd.h"
#include "proctree/proctree.h"

extern char** environ;

namespace quillmoor::proctree {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr size_t kMaxOutput = 1 << 20;
// Poll step when the kernel gives no pidfd to wait on.
constexpr milliseconds kPollStep(10);

int msUntil(steady_clock::time_point t) {
  auto left = std::chrono::duration_cast<milliseconds>(t - steady_clock::now()).count();
  if (left < 0) return 0;
  if (left > 60'000) return 60'000;
  return static_cast<int>(left) + 1;
}

// The exec arguments, built before the start: argv and envp point into cmd.
struct ExecArgs {
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;
};

ExecArgs execArgs(const Command& cmd) {
  ExecArgs a;
  for (const auto& s : cmd.args) a.argv.push_back(const_cast<char*>(s.c_str()));
  if (a.argv.empty()) a.argv.push_back(const_cast<char*>(cmd.path.c_str()));
  a.argv.push_back(nullptr);
  if (cmd.env) {
    for (const auto& e : *cmd.env) a.envp.push_back(const_cast<char*>(e.c_str()));
    a.envp.push_back(nullptr);
    a.env = a.envp.data();
  }
  return a;
}

// posix_spawn's attributes and file actions, destroyed with the object.
struct SpawnPlan {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnPlan() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// posix_spawn says only that the start failed, not where; a folder the child
// could not enter is what a user can act on, so it is named when it is the cause.
base::Error startFailure(const Command& cmd, int err) {
  if (!cmd.dir.empty()) {
    base::UniqueFd d(::open(cmd.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return base::Error::Sys("chdir", cmd.dir, errno);
  }
  return base::Error::Sys("fork/exec", cmd.path, err);
}

}  // namespace

Process::Process(Process&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      reaped_(o.reaped_.load()),
      status_(o.status_),
      session_leader_(o.session_leader_),
      shared_(std::move(o.shared_)) {
  o.pid_ = 0;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    reaped_ = o.reaped_.load();
    status_ = o.status_;
    session_leader_ = o.session_leader_;
    shared_ = std::move(o.shared_);
    o.pid_ = 0;
  }
  return *this;
}

Process Process::ForChild(pid_t pid, bool session_leader) {
  Process p;
  p.pid_ = pid;
  p.session_leader_ = session_leader;
  int fd = openPidfd(pid);
  if (fd >= 0) p.pidfd_.reset(fd);
  return p;
}

base::Status Process::SendSignal(int sig) const {
  if (pid_ <= 0) return base::Unexpected(base::Error::Sys("signal", ESRCH));
  if (pidfd_.valid()) {
    if (sendPidfdSignal(pidfd_.get(), sig) == 0) return base::Ok();
    if (errno != ENOSYS) return base::Unexpected(base::Error::Sys("signal", errno));
  }
  // Without a pidfd the number is only safe while the child is unreaped.
  if (reaped_.load()) return base::Unexpected(base::Error::Sys("signal", ESRCH));
  if (::kill(pid_, sig) == 0) return base::Ok();
  return base::Unexpected(base::Error::Sys("signal", errno));
}

bool Process::Exists() const {
  if (pid_ <= 0 || reaped_.load()) return false;
  if (pidfd_.valid()) return pidfdAlive(pidfd_.get());
  return true;  // our unreaped child: the number is still its own
}

std::shared_ptr<const std::vector<PidHandle>> Process::LeftBehind() const {
  if (!shared_) return nullptr;  // moved from
  std::lock_guard lk(shared_->mu);
  return shared_->left_behind;
}

std::optional<int> Process::reap(bool block, int* err) {
  *err = 0;
  if (session_leader_ && pidfd_.valid()) {
    // Wait for the end without reaping: until the leader is reaped its number
    // names its session and no other, so the members listed now are its own.
    siginfo_t si{};
    const int opts = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &si, opts) == 0) break;
      if (errno == EINTR) continue;
      *err = errno;
      return std::nullopt;
    }
    if (si.si_pid == 0) return std::nullopt;  // still running
    auto left = std::make_shared<std::vector<PidHandle>>(sessionMemberHandles(pid_));
    std::lock_guard lk(shared_->mu);
    shared_->left_behind = std::move(left);
  }
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r == 0) return std::nullopt;
    if (r < 0 && errno == EINTR) continue;
    *err = errno;
    return std::nullopt;
  }
  status_ = st;
  reaped_.store(true);
  return st;
}

base::Result<int> Process::Wait() {
  if (pid_ <= 0) return base::Unexpected(base::Error::Sys("wait", ECHILD));
  if (reaped_.load()) return status_;
  int err = 0;
  if (auto st = reap(true, &err)) return *st;
  return base::Unexpected(base::Error::Sys("wait", err));
}

std::optional<int> Process::WaitFor(nanoseconds d) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_.load()) return status_;
  auto deadline = steady_clock::now() + d;
  for (;;) {
    int err = 0;
    if (auto st = reap(false, &err)) return st;
    if (err != 0) return std::nullopt;
    if (steady_clock::now() >= deadline) return std::nullopt;
    if (pidfd_.valid()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, msUntil(deadline));
    } else {
      auto step = std::min<nanoseconds>(kPollStep, deadline - steady_clock::now());
      if (step > nanoseconds::zero()) std::this_thread::sleep_for(step);
    }
  }
}

base::Result<Process> Spawn(const Command& cmd) {
  if (cmd.path.empty()) return base::Unexpected(base::Error::New("no program to start"));
  if (cmd.controlling_terminal && (!cmd.new_session || cmd.stdin_fd < 0)) {
    return base::Unexpected(
        base::Error::New("a controlling terminal needs a new session and a terminal to give"));
  }

  // posix_spawn starts the child with vfork's sharing of memory: the cost of
  // a start does not grow with this process's size and threads, as fork's
  // copy of the page tables does, and the calling thread waits only until the
  // exec.
  SpawnPlan plan;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child's signal mask is emptied and every disposition reset, so a
  // signal this program ignores (SIGPIPE) is not ignored by the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  posix_spawnattr_setflags(&plan.attr, flags);

  // A source descriptor among 0..2 could be overwritten by an earlier dup2 in
  // the child; give such a one a higher number first.
  base::UniqueFd copies[3];
  int src[3] = {cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && src[i] <= 2 && src[i] != i) {
      int c = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
      if (c < 0) return base::Unexpected(base::Error::Sys("dup", errno));
      copies[i].reset(c);
      src[i] = c;
    }
  }
  int first = 0;
  std::string terminal;
  if (cmd.controlling_terminal) {
    // A session leader without a terminal takes the first one it opens as
    // its controlling terminal: the child opens its terminal by name, after
    // setsid, as its standard input.
    char name[256];
    if (::ttyname_r(cmd.stdin_fd, name, sizeof name) == 0) {
      terminal = name;
    } else if (::isatty(cmd.stdin_fd) == 1) {
      // A terminal whose name this mount namespace does not show: the child
      // opens it through its own copy of the descriptor.
      terminal = "/proc/self/fd/" + std::to_string(cmd.stdin_fd);
    } else {
      return base::Unexpected(base::Error::Sys("set up terminal", errno));
    }
    posix_spawn_file_actions_addopen(&plan.actions, 0, terminal.c_str(), O_RDWR, 0);
    first = 1;
  }
  for (int i = first; i < 3; ++i) {
    if (src[i] < 0) {
      posix_spawn_file_actions_addopen(&plan.actions, i, "/dev/null", O_RDWR, 0);
    } else {
      // dup2 onto the same number clears close-on-exec there.
      posix_spawn_file_actions_adddup2(&plan.actions, src[i], i);
    }
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&plan.actions, cmd.dir.c_str());
  // Descriptors another part of the program opened without close-on-exec
  // (a library's sockets, say) must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, 3);

  ExecArgs args = execArgs(cmd);
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, cmd.path.c_str(), &plan.actions, &plan.attr, args.argv.data(),
                          args.env);
  // A child that failed before its exec has been reaped by posix_spawn.
  if (err != 0) return base::Unexpected(startFailure(cmd, err));
  return Process::ForChild(pid, cmd.new_session);
}

bool RunResult::Success() const {
  return started && !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    return sig == SIGKILL ? "signal: killed" : fmt::format("signal: {}", strsignal(sig));
  }
  return "exit status unknown";
}

RunResult Output(Command cmd, nanoseconds deadline, nanoseconds wait_delay) {
  RunResult res;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return res;
  base::UniqueFd rd(fds[0]);
  base::UniqueFd wr(fds[1]);
  cmd.stdout_fd = wr.get();
  auto proc = Spawn(cmd);
  wr.reset();
  if (!proc) return res;
  res.started = true;

  const auto kill_at = steady_clock::now() + deadline;
  std::optional<steady_clock::time_point> ended;  // when the child was reaped
  bool eof = false;
  char buf[4096];
  for (;;) {
    if (!ended) {
      if (auto st = proc->WaitFor(nanoseconds::zero())) {
        res.wait_status = *st;
        ended = steady_clock::now();
      } else if (steady_clock::now() >= kill_at) {
        (void)proc->SendSignal(SIGKILL);
        res.timed_out = true;
        auto st2 = proc->Wait();
        res.wait_status = st2 ? *st2 : 0;
        ended = steady_clock::now();
      }
    }
    if (eof && ended) break;
    if (ended && steady_clock::now() >= *ended + wait_delay) {
      res.output_open = !eof;
      break;
    }
    auto until = ended ? *ended + wait_delay : kill_at;
    int timeout = msUntil(until);
    pollfd p[2];
    int n = 0;
    int out_slot = -1;
    if (!eof) {
      out_slot = n;
      p[n++] = pollfd{rd.get(), POLLIN, 0};
    }
    if (!ended) {
      if (proc->PidFd() >= 0) {
        p[n++] = pollfd{proc->PidFd(), POLLIN, 0};
      } else {
        timeout = std::min(timeout, static_cast<int>(kPollStep.count()));
      }
    }
    int r = ::poll(p, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && out_slot >= 0 && (p[out_slot].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = ::read(rd.get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = kMaxOutput - std::min(kMaxOutput, res.out.size());
        res.out.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
  }
  if (!ended) {
    (void)proc->SendSignal(SIGKILL);
    auto st = proc->Wait();
    res.wait_status = st ? *st : 0;
  }
  return res;
}

}  // namespace quillmoor::proctree
