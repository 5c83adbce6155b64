// Starting child programs and signalling them without ever hitting a reused
// process number.
//
// A Command is a prepared program start (path, arguments, environment, folder,
// standard streams); Spawn starts it and returns a Process, which holds a
// pidfd for the child where the kernel offers one, so signals sent after the
// child was reaped fail instead of reaching whoever took its number. Output
// runs a short program with its standard output on a pipe under a deadline
// and always reaps it.
//
//   Command cmd{.path = "/usr/bin/claude", .args = {"claude", "--version"}};
//   auto run = Output(cmd, std::chrono::seconds(3), std::chrono::seconds(1));
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace quillmoor::proctree {

struct Command {
  std::string path{};               // the program file; not looked up on the PATH
  std::vector<std::string> args{};  // argv, the program's name first
  // The child's environment ("NAME=value"); unset: this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::string dir{};  // the child's working folder; empty: this process's
  // Descriptors the child gets as its standard streams; -1 gives /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Start the child as the leader of a new process session (and group).
  bool new_session = false;
};

// A child process of this program. Signal may be called from any thread, also
// while another thread waits in Wait. Whoever starts a child waits for it: one
// that is never waited for stays a zombie until this program ends.
class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() = default;

  // Adopts a child this program started some other way (for example on a
  // pseudo-terminal) and opens a pidfd for it. Call it before the child is reaped.
  static Process ForChild(pid_t pid);

  pid_t Pid() const { return pid_; }  // 0 when there is no process
  bool Valid() const { return pid_ > 0; }

  // Sends sig to the child: through its pidfd when there is one, so a child
  // that has already been reaped is never mistaken for a newer process.
  base::Status Signal(int sig) const;
  // Waits for the child to end and reaps it; returns the raw wait status.
  base::Result<int> Wait();
  // Like Wait, but gives up after d (nullopt: still running).
  std::optional<int> WaitFor(std::chrono::nanoseconds d);
  bool Reaped() const { return reaped_.load(); }
  // The pidfd (readable once the child has ended), or -1 without one.
  int PidFd() const { return pidfd_.get(); }

 private:
  pid_t pid_ = 0;
  base::UniqueFd pidfd_;
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

// Starts cmd. The child's signal mask is emptied and every signal disposition
// reset, so a signal this program ignores (SIGPIPE) is not ignored by the child.
base::Result<Process> Spawn(const Command& cmd);

// What Output saw of one run.
struct RunResult {
  std::string out;           // standard output as read (at most 1 MiB is kept)
  bool started = false;      // the program could be started
  bool timed_out = false;    // it was killed at the deadline
  bool output_open = false;  // its output was still open when the allowance ran out
  int wait_status = 0;       // raw wait status once reaped
  // Exited by itself with status 0.
  bool Success() const;
};

// Runs cmd with its standard output on a pipe (cmd.stdout_fd is replaced),
// kills it when it is still running at the deadline, and allows wait_delay
// after it ended for its output to close. The child is always reaped.
RunResult Output(Command cmd, std::chrono::nanoseconds deadline,
                 std::chrono::nanoseconds wait_delay);

}  // namespace quillmoor::proctree
