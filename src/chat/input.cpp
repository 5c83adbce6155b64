/*
 * Turns a file descriptor and SIGINT into events that one session thread can wait for together. A
 * reader thread gathers bytes into lines and parks each in a one-line slot, which Wait empties
 * under a mutex and condition variable. A Ctrl+C goes from the signal handler through a pipe to a
 * relay thread, which adds to a small count and wakes the same condition variable. Both threads
 * also poll a stop pipe, so a destructor writes a byte to it and then joins.
 */
#include "chat/input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/errorlog.h"

namespace quillmoor::chat {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void closeBoth(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

// Nothing reads a stop pipe, so one byte leaves it readable and each later poll on it returns at
// once.
void poke(int fd) {
  if (fd < 0) return;
  const char c = 1;
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

// The write end the SIGINT handler writes a byte to; -1 when nobody listens.
std::atomic<int> g_interrupt_fd{-1};
struct sigaction g_previous {};

// A signal handler may not lock a mutex or notify a condition variable, so it writes one byte and
// restores errno for the code it interrupted.
void onInterrupt(int) {
  const int saved = errno;
  const int fd = g_interrupt_fd.load();
  if (fd >= 0) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

// ---- LineReader ----

int LineReader::fill(int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return -1;
    }
    // Stop is tested before the input, so unread bytes cannot delay it. It gives 0 just as the end
    // of input does, so read() checks its stop token after each Next.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) return 0;
    const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      errno_ = errno;
      return -1;
    }
    // The buffer is overwritten from its start, so fill may run only when pos_ equals len_. An end
    // of input leaves both at 0, and a later call reads the descriptor again.
    pos_ = 0;
    len_ = static_cast<size_t>(got);
    return static_cast<int>(got > 0 ? 1 : 0);
  }
}

LineReader::Status LineReader::Next(std::string* line, bool* too_long, size_t limit, int stop_fd) {
  line->clear();
  *too_long = false;
  size_t gathered = 0;
  auto trim = [line] {
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  };
  for (;;) {
    if (pos_ == len_) {
      const int r = fill(stop_fd);
      if (r <= 0) {
        trim();
        return r == 0 ? Status::kEnd : Status::kError;
      }
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    // With "ab\ncd" in the buffer, take is 3, the line is "ab" once trimmed, and the next call
    // starts at "cd".
    const size_t take =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
    gathered += take;
    if (!*too_long) {
      // With a limit of 4, "abc\n" counts 4 and passes, while "abcd\n" counts 5 and is dropped.
      if (gathered > limit) {
        *too_long = true;
        line->clear();
        line->shrink_to_fit();
      } else {
        line->append(start, take);
      }
    }
    pos_ += take;
    if (nl != nullptr) {
      trim();
      return Status::kLine;
    }
  }
}

// ---- Signals ----

void Signals::Send() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    if (count_ < 4) ++count_;
    // The callback locks the mutex that Wait holds while it calls Take, so running it under mu_
    // would take the two locks in opposite orders and could deadlock.
    wake = wake_;
  }
  if (wake) wake();
}

bool Signals::Take() {
  std::lock_guard lk(mu_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

bool Signals::Waiting() const {
  std::lock_guard lk(mu_);
  return count_ > 0;
}

void Signals::OnSend(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

// ---- InterruptSubscription ----

InterruptSubscription::InterruptSubscription(Signals& sigs) {
  int sig_fd[2] = {-1, -1};
  if (::pipe2(sig_fd, O_CLOEXEC) != 0 || ::pipe2(stop_fd_, O_CLOEXEC) != 0) {
    closeBoth(sig_fd);
    closeBoth(stop_fd_);
    return;
  }
  ::fcntl(sig_fd[1], F_SETFL, O_NONBLOCK);
  g_interrupt_fd.store(sig_fd[1]);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_previous);
  // The thread closes both ends of this pipe as it leaves. It holds sigs by reference, so sigs
  // must outlive the subscription.
  relay_ = std::jthread([&sigs, rd = sig_fd[0], wr = sig_fd[1], stop = stop_fd_[0]] {
    try {
      relayInterrupts(sigs, rd, stop);
    } catch (...) {
      base::LogPanic("in the chat's interrupt relay", base::CurrentExceptionText());
    }
    ::close(rd);
    ::close(wr);
  });
}

void InterruptSubscription::relayInterrupts(Signals& sigs, int rd, int stop) {
  for (;;) {
    pollfd fds[2] = {{rd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    char buf[16];
    const ssize_t n = ::read(rd, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) sigs.Send();
  }
}

InterruptSubscription::~InterruptSubscription() {
  // SIGINT goes back to its earlier handling and the descriptor is withdrawn before the relay is
  // told to stop, because the relay closes the pipe. A constructor that failed left no thread and
  // no handler to undo.
  if (relay_.joinable()) {
    ::sigaction(SIGINT, &g_previous, nullptr);
    g_interrupt_fd.store(-1);
    poke(stop_fd_[1]);
    relay_.join();
  }
  closeBoth(stop_fd_);
}

bool isConsole(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// ---- Input ----

Input::Input(int fd, bool console) : fd_(fd), console_(console) {
  if (::pipe2(stop_fd_, O_CLOEXEC) != 0) stop_fd_[0] = stop_fd_[1] = -1;
  reader_ = std::jthread([this](std::stop_token stop) {
    try {
      read(stop);
    } catch (...) {
      // The session then sees the input end, and leaves.
      base::LogPanic("in the chat's input reader", base::CurrentExceptionText());
      {
        std::lock_guard lk(sync_->mu);
        closed_ = true;
      }
      sync_->cv.notify_all();
    }
  });
}

Input::~Input() {
  // The reader may be blocked on the condition variable or in poll: the stop token ends the first,
  // the byte in the pipe the second.
  reader_.request_stop();
  poke(stop_fd_[1]);
  { std::lock_guard lk(sync_->mu); }
  sync_->cv.notify_all();
  if (reader_.joinable()) reader_.join();
  closeBoth(stop_fd_);
}

void Input::Watch(Signals& sigs) {
  // The waiters' lock and condition are shared with the callback, so a
  // Ctrl+C that comes after the input is gone wakes nobody and touches
  // nothing freed.
  sigs.OnSend([sync = sync_] {
    { std::lock_guard lk(sync->mu); }
    // Passing through the mutex first closes the gap between a waiter's test and its sleep, where
    // a notify would be lost.
    sync->cv.notify_all();
  });
}

void Input::hand(std::string line, std::stop_token stop) {
  std::unique_lock lk(sync_->mu);
  sync_->cv.wait(lk, stop, [this] { return !slot_; });
  if (stop.stop_requested()) return;
  slot_ = std::move(line);
  sync_->cv.notify_all();
  // One line at a time: the next is read only once this one is taken.
  sync_->cv.wait(lk, stop, [this] { return !slot_; });
}

void Input::read(std::stop_token stop) {
  LineReader r(fd_);
  for (;;) {
    std::string line;
    bool too_long = false;
    const auto st = r.Next(&line, &too_long, kMaxLine, stop_fd_[0]);
    if (stop.stop_requested()) break;
    if (st == LineReader::Status::kLine) {
      hand(too_long ? std::string(kTooLong) : std::move(line), stop);
      continue;
    }
    if (st == LineReader::Status::kEnd) {
      if (too_long || !line.empty()) hand(too_long ? std::string(kTooLong) : std::move(line), stop);
      if (console_ && !stop.stop_requested()) {
        // An end of input that came with a Ctrl+C does not end the reader.
        bool ctrl_c = false;
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        std::unique_lock lk(sync_->mu);
        // The end of input can be seen before the Ctrl+C is marked, so the mark is looked for
        // every 10 ms for up to 300 ms; a stop request cuts the wait short.
        while (!stop.stop_requested() && Clock::now() < until) {
          lk.unlock();
          ctrl_c = wasCtrlC();
          lk.lock();
          if (ctrl_c) break;
          sync_->cv.wait_for(lk, stop, std::chrono::milliseconds(10), [] { return false; });
        }
        if (ctrl_c) continue;
      }
    }
    break;
  }
  {
    std::lock_guard lk(sync_->mu);
    closed_ = true;
  }
  sync_->cv.notify_all();
}

Input::Got Input::Wait(std::stop_token stop, Signals* sigs, Deadline deadline, std::string* line) {
  std::unique_lock lk(sync_->mu);
  for (;;) {
    // The order of these tests is the priority: a parked line wins over a signal, the reader's
    // end, a stop and a passed deadline, so a last line is still delivered after closed_ is set.
    if (line != nullptr && slot_) {
      *line = std::move(*slot_);
      slot_.reset();
      sync_->cv.notify_all();
      return Got::kLine;
    }
    if (sigs != nullptr && sigs->Take()) return Got::kSignal;
    if (line != nullptr && closed_) return Got::kClosed;
    if (stop.stop_requested()) return Got::kStopped;
    if (deadline != kForever && Clock::now() >= deadline) return Got::kTimeout;
    auto ready = [&] {
      return (line != nullptr && (slot_ || closed_)) || (sigs != nullptr && sigs->Waiting());
    };
    if (deadline == kForever) {
      sync_->cv.wait(lk, stop, ready);
    } else {
      sync_->cv.wait_until(lk, stop, deadline, ready);
    }
  }
}

std::vector<std::string> Input::pending() {
  std::vector<std::string> out;
  if (!console_) return out;
  for (;;) {
    std::string line;
    // Each pass sets a new deadline, so the call may last well over 30 ms. Without a Signals
    // argument, a Ctrl+C stays queued for a later Wait.
    if (Wait({}, nullptr, Clock::now() + std::chrono::milliseconds(30), &line) != Got::kLine) break;
    out.push_back(std::move(line));
  }
  return out;
}

void Input::interrupt() { interrupted_.store(nowNanos()); }

bool Input::wasCtrlC() {
  int64_t at = interrupted_.load();
  // A mark 400 ms old is taken; one 700 ms old is not. The exchange clears only the mark that was
  // read, so a press arriving in between is kept.
  if (at == 0 || nowNanos() - at > int64_t{600'000'000}) return false;
  return interrupted_.compare_exchange_strong(at, 0);
}

bool Input::closed() const {
  std::lock_guard lk(sync_->mu);
  return closed_ && !slot_;
}

}  // namespace quillmoor::chat
