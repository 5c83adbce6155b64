#include "proctree/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace quillmoor::proctree {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr size_t kMaxOutput = 1 << 20;
// Poll step when the kernel gives no pidfd to wait on.
constexpr milliseconds kPollStep(10);

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // pidfds are always close-on-exec.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int sendPidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

int msUntil(steady_clock::time_point t) {
  auto left = std::chrono::duration_cast<milliseconds>(t - steady_clock::now()).count();
  if (left < 0) return 0;
  if (left > 60'000) return 60'000;
  return static_cast<int>(left) + 1;
}

}  // namespace

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), pidfd_(std::move(o.pidfd_)), reaped_(o.reaped_.load()), status_(o.status_) {
  o.pid_ = 0;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    reaped_ = o.reaped_.load();
    status_ = o.status_;
    o.pid_ = 0;
  }
  return *this;
}

Process Process::ForChild(pid_t pid) {
  Process p;
  p.pid_ = pid;
  int fd = openPidfd(pid);
  if (fd >= 0) p.pidfd_.reset(fd);
  return p;
}

base::Status Process::Signal(int sig) const {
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

base::Result<int> Process::Wait() {
  if (pid_ <= 0) return base::Unexpected(base::Error::Sys("wait", ECHILD));
  if (reaped_.load()) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return base::Unexpected(base::Error::Sys("wait", errno));
  }
  status_ = st;
  reaped_.store(true);
  return st;
}

std::optional<int> Process::WaitFor(nanoseconds d) {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_.load()) return status_;
  auto deadline = steady_clock::now() + d;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      reaped_.store(true);
      return st;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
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

  std::vector<char*> argv;
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(cmd.path.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, src[i], i);
    } else {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Unexpected(base::Error::Sys("start", cmd.path, rc));
  return Process::ForChild(pid);
}

bool RunResult::Success() const {
  return started && !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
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
        (void)proc->Signal(SIGKILL);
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
    (void)proc->Signal(SIGKILL);
    auto st = proc->Wait();
    res.wait_status = st ? *st : 0;
  }
  return res;
}

}  // namespace quillmoor::proctree
