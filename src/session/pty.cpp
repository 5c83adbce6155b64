/*
 * Runs the controlling side of a pseudo-terminal with non-blocking calls and does all waiting in
 * ppoll, next to an eventfd that ends the wait on demand. Each use of the descriptor holds use_mu_
 * shared, even while it waits, and Close takes it exclusively before closing. Close therefore has
 * to interrupt first, or it would wait behind a reader that has nothing to read. Writers also hold
 * write_mu_, taken before use_mu_. StartOnTerminal hands the other end to a new process as its
 * three standard streams.
 */
#include "session/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quillmoor::session {

namespace {

using base::Error;
using base::Errorf;
using base::Unexpected;

}  // namespace

// ---- Pty ----

base::Result<std::unique_ptr<Pty>> Pty::Open() {
  // The constructor is private, out of reach of std::make_unique. If a later step fails, the
  // destructor closes what was opened so far; wake_ may still be missing then, and Interrupt
  // ignores the failed write.
  std::unique_ptr<Pty> p(new Pty());
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
  p->master_ = base::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p->master_.valid()) return Unexpected(Error::Sys("posix_openpt", errno));
  if (::grantpt(p->master_.get()) != 0) return Unexpected(Error::Sys("grantpt", errno));
  if (::unlockpt(p->master_.get()) != 0) return Unexpected(Error::Sys("unlockpt", errno));
#ifdef TIOCGPTPEER
  // Opens the other end through the controlling descriptor itself, without a path that may not
  // resolve in this mount namespace. Where the request is not defined or fails, the path is used
  // below.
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
  // The present flags are read first so that O_NONBLOCK is added to them. Without it a read or
  // write would block in the kernel, where wake_ cannot reach it.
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
  // The kernel's fields are unsigned short, so cols and rows must lie within 0 to 65535.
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

bool Pty::LineEditingOff() {
  std::shared_lock lk(use_mu_);
  if (closed_) return false;
  struct termios t {};
  if (::tcgetattr(master_.get(), &t) != 0) return false;
  // ICANON is the flag for line-by-line input; a program that wants single keys clears it.
  return (t.c_lflag & ICANON) == 0;
}

// With no second descriptor and no timeout, kOther cannot occur, so anything but an interruption
// means ready.
bool Pty::waitReady(short events) { return waitReady(events, -1, nullptr) != Ready::kInterrupted; }

Pty::Ready Pty::waitReady(short events, int also, const struct timespec* timeout) {
  struct pollfd fds[3] = {
      {master_.get(), events, 0}, {wake_.get(), POLLIN, 0}, {also, POLLIN, 0}};
  // Without a second descriptor the third slot is left out of the poll.
  const nfds_t n = also >= 0 ? 3 : 2;
  for (;;) {
    if (interrupted_.load()) return Ready::kInterrupted;
    int r = ::ppoll(fds, n, timeout, nullptr);
    if (r < 0 && errno == EINTR) continue;
    // wake_ is looked at before the terminal, so an interruption wins when both are ready. A poll
    // that fails for a reason other than a signal also counts as interrupted.
    if (r < 0 || fds[1].revents != 0) return Ready::kInterrupted;
    // Ready, or hung up / in error: the next call says which.
    if (fds[0].revents != 0) return Ready::kReady;
    return Ready::kOther;  // also is readable, or the time is up
  }
}

base::Result<size_t> Pty::Read(std::span<char> buf) { return ReadOr(buf, -1, nullptr); }

// Tries the read before waiting, so output that is already there is returned even when `also` is
// readable or the timeout is zero.
base::Result<size_t> Pty::ReadOr(std::span<char> buf, int also, const struct timespec* timeout) {
  std::shared_lock lk(use_mu_);
  for (;;) {
    if (closed_ || interrupted_.load()) return Unexpected(base::kErrClosed);
    ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Unexpected(Error::New("EOF"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      switch (waitReady(POLLIN, also, timeout)) {
        case Ready::kInterrupted:
          return Unexpected(base::kErrClosed);
        case Ready::kOther:
          return 0;
        case Ready::kReady:
          // Goes round the outer loop to read again; leaving only the switch would report EAGAIN
          // as an error.
          continue;
      }
    }
    return Unexpected(Error::Sys("read pty", errno));
  }
}

base::Result<size_t> Pty::Write(std::string_view data) {
  // One write at a time goes through whole, so that two writers' bytes never
  // interleave; then the shared lock, as for every use of the descriptor.
  std::lock_guard order(write_mu_);
  std::shared_lock lk(use_mu_);
  return writeLocked(data, true);
}

base::Result<size_t> Pty::WriteSome(std::string_view data) {
  std::unique_lock order(write_mu_, std::try_to_lock);
  if (!order.owns_lock()) return 0;  // a waiting writer: room comes after it
  std::shared_lock lk(use_mu_);
  return writeLocked(data, false);
}

// For 10 bytes of which the terminal takes 6 before it is full, WriteSome returns 6. Write waits
// for room instead and goes on with the remaining 4 from offset 6.
base::Result<size_t> Pty::writeLocked(std::string_view data, bool wait) {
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
      if (!wait) break;
      if (!waitReady(POLLOUT)) {
        return Unexpected(Errorf("write pty: {} after {} bytes", base::kErrClosed, done));
      }
      continue;
    }
    return Unexpected(Error::Sys("write pty", errno));
  }
  return done;
}

base::Result<base::UniqueFd> Pty::WaitFd() {
  std::shared_lock lk(use_mu_);
  if (closed_ || interrupted_.load()) return Unexpected(base::kErrClosed);
  // The duplicate refers to the same open terminal and remains valid after Close, but Interrupt
  // does not wake a thread that polls only this descriptor.
  base::UniqueFd fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return Unexpected(Error::Sys("duplicate pty", errno));
  return fd;
}

void Pty::Interrupt() {
  // The flag is set before the wake-up, so a woken thread finds it set. The eventfd is never read,
  // so it stays readable for every waiter, including those that come later.
  interrupted_.store(true);
  // wake_ stays open until the destructor, so this never writes to a number
  // that was closed and handed out again.
  uint64_t one = 1;
  ssize_t r = ::write(wake_.get(), &one, sizeof one);
  (void)r;
}

base::Status Pty::Close() {
  Interrupt();
  std::unique_lock lk(use_mu_);
  // A repeated Close, such as the destructor's after an explicit one, ends here.
  if (closed_) return base::Ok();
  closed_ = true;
  peer_.reset();
  // Released from its owner so that the result of close can be reported and the number is not
  // closed twice.
  int fd = master_.release();
  int rc = fd >= 0 ? ::close(fd) : 0;
  int err = errno;
  if (rc != 0) return Unexpected(Error::Sys("close pty", err));
  return base::Ok();
}

// ---- Starting ----

base::Result<proctree::Process> StartOnTerminal(const Command& cmd, Pty& pty) {
  const int peer = pty.PeerFd();
  if (peer < 0) return Unexpected(base::kErrClosed);
  // This process keeps its own copy of the other end. Until the caller drops it with ReleasePeer,
  // reads do not fail when the program exits.
  return proctree::Spawn(proctree::Command{
      .path = cmd.path,
      .args = cmd.argv,
      .env = cmd.env,
      .dir = cmd.dir,
      .stdin_fd = peer,
      .stdout_fd = peer,
      .stderr_fd = peer,
      .new_session = true,
      .controlling_terminal = true,
  });
}

}  // namespace quillmoor::session
