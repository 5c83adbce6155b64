#include "session/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quillmoor::session {

namespace {

using base::Error;
using base::Errorf;
using base::Unexpected;

#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif

// Moves fd to a number of 3 or more, close-on-exec, so that setting up the
// standard streams in the child never lands on it.
base::Result<base::UniqueFd> aboveStdio(base::UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Unexpected(Error::Sys("fcntl", errno));
  return base::UniqueFd(moved);
}

}  // namespace

// ---- Pty ----

base::Result<std::unique_ptr<Pty>> Pty::Open() {
  std::unique_ptr<Pty> p(new Pty());
  p->master_ = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p->master_.valid()) return Unexpected(Error::Sys("posix_openpt", errno));
  if (::grantpt(p->master_.get()) != 0) return Unexpected(Error::Sys("grantpt", errno));
  if (::unlockpt(p->master_.get()) != 0) return Unexpected(Error::Sys("unlockpt", errno));
#ifdef TIOCGPTPEER
  p->peer_ = base::UniqueFd(::ioctl(p->master_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
#endif
  if (!p->peer_.valid()) {
    char name[128];
    if (::ptsname_r(p->master_.get(), name, sizeof name) != 0) {
      return Unexpected(Error::Sys("ptsname", errno));
    }
    p->peer_ = base::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p->peer_.valid()) return Unexpected(Error::Sys("open", name, errno));
  }
  auto peer = aboveStdio(std::move(p->peer_));
  if (!peer) return Unexpected(peer.error());
  p->peer_ = std::move(*peer);
  int fl = ::fcntl(p->master_.get(), F_GETFL);
  if (fl < 0 || ::fcntl(p->master_.get(), F_SETFL, fl | O_NONBLOCK) != 0) {
    return Unexpected(Error::Sys("fcntl", errno));
  }
  p->wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!p->wake_.valid()) return Unexpected(Error::Sys("eventfd", errno));
  return p;
}

Pty::~Pty() { (void)Close(); }

base::Status Pty::Resize(int cols, int rows) {
  std::shared_lock lk(use_mu_);
  if (closed_) return Unexpected(base::kErrClosed);
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return Unexpected(Error::Sys("ioctl", errno));
  return base::Ok();
}

base::Result<std::pair<int, int>> Pty::Size() {
  std::shared_lock lk(use_mu_);
  if (closed_) return Unexpected(base::kErrClosed);
  struct winsize ws {};
  if (::ioctl(master_.get(), TIOCGWINSZ, &ws) != 0) return Unexpected(Error::Sys("ioctl", errno));
  return std::pair<int, int>(ws.ws_col, ws.ws_row);
}

bool Pty::waitReady(short events) {
  struct pollfd fds[2] = {{master_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    if (interrupted_.load()) return false;
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    return true;  // ready, or hung up / in error: the next call says which
  }
}

base::Result<size_t> Pty::Read(std::span<char> buf) {
  std::shared_lock lk(use_mu_);
  for (;;) {
    if (closed_ || interrupted_.load()) return Unexpected(base::kErrClosed);
    ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Unexpected(Error::New("EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (!waitReady(POLLIN)) return Unexpected(base::kErrClosed);
      continue;
    }
    return Unexpected(Error::Sys("read pty", errno));
  }
}

base::Result<size_t> Pty::Write(std::string_view data) {
  std::shared_lock lk(use_mu_);
  size_t done = 0;
  while (done < data.size()) {
    if (closed_ || interrupted_.load()) {
      return Unexpected(Errorf("write pty: {} after {} bytes", base::kErrClosed, done));
    }
    ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!waitReady(POLLOUT)) {
        return Unexpected(Errorf("write pty: {} after {} bytes", base::kErrClosed, done));
      }
      continue;
    }
    return Unexpected(Error::Sys("write pty", errno));
  }
  return done;
}

void Pty::Interrupt() {
  interrupted_.store(true);
  if (wake_.valid()) {
    uint64_t one = 1;
    ssize_t r = ::write(wake_.get(), &one, sizeof one);
    (void)r;
  }
}

base::Status Pty::Close() {
  Interrupt();
  std::unique_lock lk(use_mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  peer_.reset();
  int fd = master_.release();
  int rc = fd >= 0 ? ::close(fd) : 0;
  int err = errno;
  wake_.reset();
  if (rc != 0) return Unexpected(Error::Sys("close pty", err));
  return base::Ok();
}

// ---- Starting ----

namespace {

// What the child reports through its error pipe before it gives up.
struct StartFailure {
  int stage;  // 0 terminal setup, 1 folder, 2 exec
  int err;
};

[[noreturn]] void childFail(int fd, int stage) {
  StartFailure f{stage, errno};
  ssize_t r = ::write(fd, &f, sizeof f);
  (void)r;
  ::_exit(127);
}

}  // namespace

base::Result<proctree::Process> StartOnTerminal(const Command& cmd, Pty& pty) {
  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cmd.env) {
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const char* path = cmd.path.c_str();
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const int peer = pty.PeerFd();
  if (peer < 0) return Unexpected(base::kErrClosed);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Unexpected(Error::Sys("pipe", errno));
  base::UniqueFd rd(p[0]), wr(p[1]);
  auto rd2 = aboveStdio(std::move(rd));
  if (!rd2) return Unexpected(rd2.error());
  auto wr2 = aboveStdio(std::move(wr));
  if (!wr2) return Unexpected(wr2.error());
  rd = std::move(*rd2);
  wr = std::move(*wr2);
  const int errfd = wr.get();

  pid_t pid = ::fork();
  if (pid < 0) return Unexpected(Error::Sys("fork", errno));
  if (pid == 0) {
    // Child.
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
    if (::setsid() < 0) childFail(errfd, 0);
    if (::ioctl(peer, TIOCSCTTY, 0) != 0) childFail(errfd, 0);
    for (int i = 0; i < 3; ++i) {
      if (::dup2(peer, i) < 0) childFail(errfd, 0);
    }
    // Descriptors another part of the program opened without close-on-exec
    // must not reach the pane either.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
#endif
    if (dir != nullptr && ::chdir(dir) != 0) childFail(errfd, 1);
    ::execve(path, argv.data(), env);
    childFail(errfd, 2);
  }

  wr.reset();
  StartFailure f{};
  ssize_t got;
  do {
    got = ::read(rd.get(), &f, sizeof f);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof f)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (f.stage) {
      case 1:
        return Unexpected(Error::Sys("chdir", cmd.dir, f.err));
      case 2:
        return Unexpected(Error::Sys("fork/exec", cmd.path, f.err));
      default:
        return Unexpected(Error::Sys("set up terminal", f.err));
    }
  }
  // Nobody but us collects this child, so the number is still ours here.
  return proctree::Process::ForChild(pid);
}

}  // namespace quillmoor::session
