// Pseudo-terminals and the programs started on them.
//
// Pty is the controlling side of one pseudo-terminal. Reads, writes and
// resizes may run on several threads at once, writes one after another (each
// goes through whole before the next begins); Close first makes every blocked
// or later call return (Interrupt) and then waits until no call uses the
// descriptor, so a descriptor number that was closed and handed out again is
// never read or written. A write waits while the program does not read its
// input: callers write from their own threads, never from the command loop.
//
// StartOnTerminal starts a program as the leader of a new process session with
// the terminal's other end as its standard streams and controlling terminal,
// through the program's one process start (proctree::Spawn).
//
//   auto pty = Pty::Open();
//   (*pty)->Resize(80, 24);
//   auto proc = StartOnTerminal({.path = "/bin/sh", .argv = {"sh"}}, **pty);
//   (*proc).Wait();
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "proctree/process.h"

namespace quillmoor::session {

class Pty {
 public:
  // Opens a fresh pseudo-terminal pair; both ends are close-on-exec.
  static base::Result<std::unique_ptr<Pty>> Open();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  base::Status Resize(int cols, int rows);
  // The size the terminal reports.
  base::Result<std::pair<int, int>> Size();
  // Whether the program turned line editing off (raw or cbreak input), as
  // programs with an input box of their own do; false once closed.
  bool LineEditingOff();

  // Blocks until output arrives and returns its length (at least 1). Fails once
  // the program side is gone (EIO), after Interrupt or Close.
  base::Result<size_t> Read(std::span<char> buf);
  // As Read, but also gives up, returning 0, once the descriptor `also` (-1:
  // none) is readable or after timeout (null: never), whichever comes first.
  // For a reader that watches something else on the same thread.
  base::Result<size_t> ReadOr(std::span<char> buf, int also, const struct timespec* timeout);
  // Writes all of data, waiting while the terminal's input buffer is full;
  // concurrent writes wait for each other. Fails after Interrupt or Close; the
  // error names how much got through.
  base::Result<size_t> Write(std::string_view data);
  // Writes what the terminal's input buffer takes now, never waiting: 0 when
  // it is full or another write is in progress. For writers that wait for
  // room elsewhere (WaitFd), without a thread of their own.
  base::Result<size_t> WriteSome(std::string_view data);
  // A second descriptor of the controlling side, to wait on for room to write
  // (it says writable, or hung up, when WriteSome may go on). The caller
  // closes it soon: while it is open the terminal stays open.
  base::Result<base::UniqueFd> WaitFd();

  // Makes every blocked and later Read and Write return at once.
  void Interrupt();
  // Interrupts, waits for calls in progress, closes. Later calls return no error.
  base::Status Close();

  // The terminal's other end, for starting a program; -1 once released.
  int PeerFd() const { return peer_.get(); }
  // Closes this process's copy of the other end (after the program started), so
  // that reads fail once the program and everything it started have let go.
  void ReleasePeer() { peer_.reset(); }

 private:
  Pty() = default;
  // Waits until fd is ready for events or Interrupt; false when interrupted.
  bool waitReady(short events);
  enum class Ready { kReady, kInterrupted, kOther };
  // As waitReady, but also ends (kOther) when `also` is readable or after timeout.
  Ready waitReady(short events, int also, const struct timespec* timeout);
  // The write loop of Write (wait: for room, until all is written) and of
  // WriteSome (until the terminal is full), under write_mu_ and use_mu_.
  base::Result<size_t> writeLocked(std::string_view data, bool wait);

  base::UniqueFd master_;
  base::UniqueFd peer_;
  base::UniqueFd wake_;  // eventfd, readable from Interrupt on; open until destruction
  std::mutex write_mu_;  // one Write at a time; taken before use_mu_
  std::shared_mutex use_mu_;
  std::atomic<bool> interrupted_{false};
  bool closed_ = false;  // guarded by use_mu_ (exclusive)
};

// What the program is started with.
struct Command {
  std::string path{};                             // absolute, or relative to our working folder
  std::vector<std::string> argv{};                // argv[0] included
  std::string dir{};                              // empty: ours
  std::optional<std::vector<std::string>> env{};  // absent: our own environment
};

// Starts cmd on the pseudo-terminal as a session leader with the terminal as
// controlling terminal. Every other descriptor is closed at exec; a failure
// before the exec (terminal, folder, exec) comes back as the error. The
// process is signalled through a pidfd where the kernel offers one.
base::Result<proctree::Process> StartOnTerminal(const Command& cmd, Pty& pty);

}  // namespace quillmoor::session
