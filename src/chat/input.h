// What the chat session reads: the user's lines, taken from standard input by
// a task of its own so that lines typed while the model answers are kept and
// the session can wait on a line, a Ctrl+C and the end of a turn at once, and
// the Ctrl+C presses themselves, queued as they arrive.
//
//   chat::Signals sigs;                       // or SubscribeInterrupt() in the process
//   chat::Input in(STDIN_FILENO, isConsole(STDIN_FILENO));
//   in.Watch(sigs);                           // a Ctrl+C wakes the waits below
//   std::string line;
//   switch (in.Wait(stop, &sigs, kForever, &line)) { case Got::kLine: ... }
//
// The reader hands over one line at a time and waits until it is taken; the
// rest stays in its buffer or unread. A line over 8 MiB is skipped to its
// end and handed over as kTooLong. The reader ends at the end of the input
// (at a terminal, not when that end came with a Ctrl+C) or a read error, and
// when the Input is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::chat {

// The longest line read from the input or a transcript, its line end counted.
inline constexpr size_t kMaxLine = 8u << 20;

// The marker handed over for a line longer than kMaxLine.
inline constexpr std::string_view kTooLong = std::string_view("\0line too long", 14);

// Reads lines from a file descriptor through a 64 KiB buffer.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kError };
  explicit LineReader(int fd) : fd_(fd) {}
  // One line, its trailing carriage returns and line feeds removed. A line
  // over limit bytes (its line end counted) is read to its end and dropped,
  // and too_long set. kEnd comes with a last line that had no line feed
  // (line not empty then) or with nothing. stop_fd, when not -1, is watched
  // while waiting for bytes: it becoming readable ends the read as kEnd.
  Status Next(std::string* line, bool* too_long, size_t limit = kMaxLine, int stop_fd = -1);
  int Errno() const { return errno_; }

 private:
  int fill(int stop_fd);

  int fd_;
  std::vector<char> buf_ = std::vector<char>(64 << 10);
  size_t pos_ = 0;
  size_t len_ = 0;
  int errno_ = 0;
};

// Ctrl+C presses on their way to the session: at most 4 wait, more are dropped.
class Signals {
 public:
  void Send();
  bool Take();
  bool Waiting() const;
  // Called (outside the lock) after every Send.
  void OnSend(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::function<void()> wake_;
};

// Routes the process's SIGINT to sigs for as long as it lives, then puts the
// earlier handling back.
class InterruptSubscription {
 public:
  explicit InterruptSubscription(Signals& sigs);
  ~InterruptSubscription();
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;

 private:
  static void relayInterrupts(Signals& sigs, int rd, int stop);
  std::jthread relay_;
  int stop_fd_[2] = {-1, -1};
};

// Whether fd is a character device (a terminal).
bool isConsole(int fd);

class Input {
 public:
  enum class Got { kLine, kSignal, kClosed, kStopped, kTimeout };
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kForever = Deadline::max();

  Input(int fd, bool console);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Makes a Ctrl+C on sigs wake the waits.
  void Watch(Signals& sigs);

  // Waits for the first of: a line (when line is given; it is taken), a
  // Ctrl+C on sigs (when given; it is taken), the reader's end, stop, the
  // deadline.
  Got Wait(std::stop_token stop, Signals* sigs, Deadline deadline, std::string* line);

  // The lines already waiting, each wait at most 30 ms, so lines that come
  // within 30 ms of each other are one paste; nothing at other inputs.
  std::vector<std::string> pending();
  // A Ctrl+C now; wasCtrlC takes a mark set within the last 600 ms.
  void interrupt();
  bool wasCtrlC();
  bool console() const { return console_; }
  bool closed() const;

 private:
  void read(std::stop_token stop);
  void hand(std::string line, std::stop_token stop);

  struct Sync {
    std::mutex mu;
    std::condition_variable_any cv;
  };
  const int fd_;
  const bool console_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::optional<std::string> slot_;
  bool closed_ = false;
  std::atomic<int64_t> interrupted_{0};
  int stop_fd_[2] = {-1, -1};
  std::jthread reader_;
};

}  // namespace quillmoor::chat
