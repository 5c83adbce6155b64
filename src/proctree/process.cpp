#include "proctree/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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

#ifdef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#else
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#endif

int msUntil(steady_clock::time_point t) {
  auto left = std::chrono::duration_cast<milliseconds>(t - steady_clock::now()).count();
  if (left < 0) return 0;
  if (left > 60'000) return 60'000;
  return static_cast<int>(left) + 1;
}

// Moves fd to a number of 3 or more, close-on-exec, so that setting up the
// standard streams in the child never lands on it.
base::Result<base::UniqueFd> aboveStdio(base::UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return base::Unexpected(base::Error::Sys("fcntl", errno));
  return base::UniqueFd(moved);
}

// The exec arguments, built before fork: the child may not allocate.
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

// Where the child was when it gave up; it writes one report to the
// start-status pipe and exits.
enum class StartStage : int { kSession = 1, kTerminal, kStreams, kFolder, kExec };

struct StartReport {
  StartStage stage;
  int err;
};

// Everything the child uses, ready before fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* env;
  const char* dir;  // nullptr: stay
  int streams[3];   // descriptors for 0..2, none of them below 3 unless equal to its slot
  bool new_session;
  bool controlling_terminal;
  int report_fd;
  long max_fd;  // for the close-on-exec sweep where close_range is missing
};

[[noreturn]] void childFail(int fd, StartStage stage) {
  StartReport r{stage, errno};
  ssize_t w = ::write(fd, &r, sizeof r);
  (void)w;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childMain(const ChildPlan& p) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaction(s, &dfl, nullptr);
  }
  if (p.new_session && ::setsid() < 0) childFail(p.report_fd, StartStage::kSession);
  if (p.controlling_terminal && ::ioctl(p.streams[0], TIOCSCTTY, 0) != 0) {
    childFail(p.report_fd, StartStage::kTerminal);
  }
  for (int i = 0; i < 3; ++i) {
    if (p.streams[i] == i) {
      // dup2 onto itself would keep a close-on-exec flag.
      if (::fcntl(i, F_SETFD, 0) != 0) childFail(p.report_fd, StartStage::kStreams);
    } else if (::dup2(p.streams[i], i) < 0) {
      childFail(p.report_fd, StartStage::kStreams);
    }
  }
  // Descriptors another part of the program opened without close-on-exec
  // (a library's sockets, say) must not reach the child either.
#ifdef SYS_close_range
  const bool swept = ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0;
#else
  const bool swept = false;
#endif
  if (!swept) {
    for (long fd = 3; fd < p.max_fd; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (p.dir != nullptr && ::chdir(p.dir) != 0) childFail(p.report_fd, StartStage::kFolder);
  ::execve(p.path, p.argv, p.env);
  childFail(p.report_fd, StartStage::kExec);
}

void reapNow(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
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

base::Status readStartStatus(int fd, const Command& cmd) {
  StartReport r{};
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&r);
  while (got < sizeof r) {
    ssize_t n = ::read(fd, bytes + got, sizeof r - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Whether the program started is not known: a start that cannot be
    // confirmed is no start.
    return base::Unexpected(base::Error::Sys("read start status", errno));
  }
  if (got == 0) return base::Ok();  // closed by the exec
  if (got < sizeof r) {
    return base::Unexpected(base::Error::New("read start status: a short report"));
  }
  switch (r.stage) {
    case StartStage::kSession:
      return base::Unexpected(base::Error::Sys("setsid", r.err));
    case StartStage::kTerminal:
      return base::Unexpected(base::Error::Sys("set up terminal", r.err));
    case StartStage::kStreams:
      return base::Unexpected(base::Error::Sys("set up standard streams", r.err));
    case StartStage::kFolder:
      return base::Unexpected(base::Error::Sys("chdir", cmd.dir, r.err));
    case StartStage::kExec:
      return base::Unexpected(base::Error::Sys("fork/exec", cmd.path, r.err));
  }
  return base::Unexpected(base::Error::New("read start status: an unknown report"));
}

base::Result<Process> Spawn(const Command& cmd) {
  if (cmd.path.empty()) return base::Unexpected(base::Error::New("no program to start"));
  if (cmd.controlling_terminal && (!cmd.new_session || cmd.stdin_fd < 0)) {
    return base::Unexpected(
        base::Error::New("a controlling terminal needs a new session and a terminal to give"));
  }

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
  base::UniqueFd devnull;
  if (src[0] < 0 || src[1] < 0 || src[2] < 0) {
    base::UniqueFd opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!opened.valid()) return base::Unexpected(base::Error::Sys("open", "/dev/null", errno));
    auto null = aboveStdio(std::move(opened));
    if (!null) return base::Unexpected(null.error());
    devnull = std::move(*null);
    for (int& s : src) {
      if (s < 0) s = devnull.get();
    }
  }

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Unexpected(base::Error::Sys("pipe", errno));
  auto rd = aboveStdio(base::UniqueFd(p[0]));
  auto wr = aboveStdio(base::UniqueFd(p[1]));
  if (!rd) return base::Unexpected(rd.error());
  if (!wr) return base::Unexpected(wr.error());

  ExecArgs args = execArgs(cmd);
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  ChildPlan plan{
      .path = cmd.path.c_str(),
      .argv = args.argv.data(),
      .env = args.env,
      .dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
      .streams = {src[0], src[1], src[2]},
      .new_session = cmd.new_session,
      .controlling_terminal = cmd.controlling_terminal,
      .report_fd = wr->get(),
      .max_fd = open_max > 0 ? open_max : 1024,
  };

  pid_t pid = ::fork();
  if (pid < 0) return base::Unexpected(base::Error::Sys("fork", errno));
  if (pid == 0) childMain(plan);

  wr->reset();
  if (auto st = readStartStatus(rd->get(), cmd); !st) {
    // The number is still ours until it is reaped here.
    (void)::kill(pid, SIGKILL);
    reapNow(pid);
    return base::Unexpected(st.error());
  }
  return Process::ForChild(pid, cmd.new_session);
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
