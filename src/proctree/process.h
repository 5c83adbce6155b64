// Starting child programs and signalling them without ever hitting a reused
// process number.
//
// A Command is a prepared program start (path, arguments, environment, folder,
// standard streams, session and controlling terminal); Spawn is the one way
// this program starts another, also on a pseudo-terminal. It returns a
// Process, which holds a pidfd for the child where the kernel offers one, so
// signals sent after the child was reaped fail instead of reaching whoever took
// its number. Output runs a short program with its standard output on a pipe
// under a deadline and always reaps it.
//
//   Command cmd{.path = "/usr/bin/claude", .args = {"claude", "--version"}};
//   auto run = Output(cmd, std::chrono::seconds(3), std::chrono::seconds(1));
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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
  // Make stdin_fd, a terminal, the child's controlling terminal (needs
  // new_session).
  bool controlling_terminal = false;
};

// A process reached through a pidfd, with the number it had when the pidfd
// was opened. Signals through the pidfd never reach a later holder of the number.
struct PidHandle {
  pid_t pid = 0;
  base::UniqueFd fd;
};

// A child process of this program. SendSignal, Exists and LeftBehind may be
// called from any thread, also while another thread waits in Wait (one thread
// waits at a time). Whoever starts a child waits for it: one that is never
// waited for stays a zombie until this program ends.
class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() = default;

  // Adopts a child this program started some other way and opens a pidfd for
  // it. Call it before the child is reaped. A session leader's Wait keeps what
  // it leaves behind in its session (see LeftBehind).
  static Process ForChild(pid_t pid, bool session_leader = false);

  pid_t Pid() const { return pid_; }  // 0 when there is no process
  bool Valid() const { return pid_ > 0; }

  // Sends sig to the child: through its pidfd when there is one, so a child
  // that has already been reaped is never mistaken for a newer process.
  base::Status SendSignal(int sig) const;
  // True while the child still holds its number: running, or ended and not
  // yet reaped.
  bool Exists() const;
  // Waits for the child to end and reaps it; returns the raw wait status. For
  // a session leader, the members of its session are taken (LeftBehind) after
  // it ended and before it is reaped, while its number still names its session.
  base::Result<int> Wait();
  // Like Wait, but gives up after d (nullopt: still running).
  std::optional<int> WaitFor(std::chrono::nanoseconds d);
  bool Reaped() const { return reaped_.load(); }
  // The pidfd (readable once the child has ended), or -1 without one.
  int PidFd() const { return pidfd_.get(); }
  // What a session leader left behind in its session when it ended, as
  // pidfds; nullptr before it was reaped by Wait or WaitFor, without pidfds,
  // or for a child that is no session leader.
  std::shared_ptr<const std::vector<PidHandle>> LeftBehind() const;

 private:
  // Reaps the child when it has ended (waiting for that when block is set);
  // the raw wait status, or nullopt when it still runs or waiting failed
  // (err set).
  std::optional<int> reap(bool block, int* err);

  struct Shared {
    std::mutex mu;
    std::shared_ptr<const std::vector<PidHandle>> left_behind;  // guarded by mu
  };

  pid_t pid_ = 0;
  base::UniqueFd pidfd_;
  std::atomic<bool> reaped_{false};
  int status_ = 0;
  bool session_leader_ = false;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Starts cmd with posix_spawn, whose cost does not grow with the size of this
// process. The child's signal mask is emptied and every signal disposition
// reset, so a signal this program ignores (SIGPIPE) is not ignored by the
// child; every descriptor but its standard streams is closed before the exec,
// also one another part of this program opened without close-on-exec. A
// controlling terminal is taken by the new session's leader opening it by
// name as its standard input. A failure to start (folder, exec) comes back as
// the error.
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

// How a reaped process ended, in the words git's and gh's callers show:
// "exit status 3", "signal: killed", "signal: " and the signal's name.
std::string ExitText(int wait_status);

// Runs cmd with its standard output on a pipe (cmd.stdout_fd is replaced),
// kills it when it is still running at the deadline, and allows wait_delay
// after it ended for its output to close. The child is always reaped.
RunResult Output(Command cmd, std::chrono::nanoseconds deadline,
                 std::chrono::nanoseconds wait_delay);

}  // namespace quillmoor::proctree
