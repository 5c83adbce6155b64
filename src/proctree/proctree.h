// A pane's program and everything it started, as one process session.
//
// Every pane program is started as the leader of a new session, so that its
// whole tree can be found and signalled through that session and ended in a
// fixed order: hang-up, a short wait, kill, then a bounded wait for the exit
// to be seen. The /proc readers (Parents, SessionMembers, Stat) also serve the
// resource usage of a pane.
//
// A session is named by its leader's number, which the kernel hands out again
// once the leader is reaped and nothing else of its session is left. End
// therefore signals only through pidfds: of members found while something
// that holds the number (the unreaped leader, or a member it left behind that
// is still in the session) was there before and after the listing, and of the
// members the leader left behind when it ended (Process::LeftBehind).
//
//   auto tree = proctree::Start(cmd);          // cmd.new_session is set here
//   ... an exit waiter calls tree->process().Wait() and fires `reaped` ...
//   tree->End(&reaped, std::chrono::seconds(3));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "proctree/process.h"

namespace quillmoor::proctree {

// How long the hang-up is given before the kill.
inline constexpr std::chrono::milliseconds kHangupGrace(500);
// How long the end of leftovers waits, after the kill, for them to be gone.
inline constexpr std::chrono::milliseconds kKillWait(3000);

// The handle of a program started as a session leader.
class Tree {
 public:
  Tree() = default;
  explicit Tree(Process p) : process_(std::move(p)) {}

  Process& process() { return process_; }
  const Process& process() const { return process_; }

  // Ends the program and everything in its session. `reaped` fires once the
  // program has been waited for (nullptr: only the kill is sent); grace bounds
  // the final wait for it. Never fails.
  void End(base::Signal* reaped, std::chrono::nanoseconds grace) const;

 private:
  Process process_;
};

// Starts cmd as the leader of a new process session (its process group and
// session ids equal its process id). The start error is returned unchanged.
base::Result<Tree> Start(Command cmd);

// End for a session leader started some other way (a pseudo-terminal start).
void End(const Process& leader, base::Signal* reaped, std::chrono::nanoseconds grace);

// The steps of End without a thread that waits between them: the hang-up's
// grace and the final wait are timers on the machine clock's timer service,
// and the reap is told (Reaped) by whoever waits for the program (a pane's
// own thread). Ending the trees of many programs that ignore the hang-up
// therefore holds no thread while they are given their grace. The steps
// themselves (signals, and the /proc reads that find a session's members)
// run on run, a worker pool's submit, when it takes them, else on the timer
// service's thread; never on the caller of Start or Reaped. done runs once,
// at the end of the last step, when the program has been reaped after the
// kill, or grace after the kill at the latest. leader must outlive the
// Ending's steps: Stop, or letting go of the Ending, drops what has not run
// and waits for a step that is running.
class Ending : public std::enable_shared_from_this<Ending> {
 public:
  using Runner = std::function<bool(std::function<void()>)>;
  static std::shared_ptr<Ending> Start(const Process& leader, bool reaped,
                                       std::chrono::nanoseconds grace, std::function<void()> done,
                                       Runner run = {});
  ~Ending();
  Ending(const Ending&) = delete;
  Ending& operator=(const Ending&) = delete;

  // The program has been waited for.
  void Reaped();
  // Cancels the steps not yet taken; done does not run unless it is running.
  void Stop();

 private:
  enum class Phase { kStart, kHangup, kLeftBehind, kFinal, kDone };
  Ending(const Process& leader, std::chrono::nanoseconds grace, std::function<void()> done,
         Runner run)
      : leader_(leader), grace_(grace), done_(std::move(done)), run_(std::move(run)) {}
  // Runs next after d: on run_ when it takes it, else on the timer service.
  void after(std::chrono::nanoseconds d, void (Ending::*next)());
  void begin();
  void hangupOver();
  void leftBehindOver();
  void finish();

  const Process& leader_;
  const std::chrono::nanoseconds grace_;
  std::mutex mu_;
  Phase phase_ = Phase::kStart;
  bool reaped_ = false;
  std::function<void()> done_;
  const Runner run_;
  std::vector<std::unique_ptr<base::Timer>> timers_;
};

// Hang-up to the session of leader, 500 ms, then kill to it. For recorded
// processes of an earlier instance.
void KillTree(pid_t leader);

// Every process under /proc mapped to its parent; nullopt when /proc cannot be
// listed. Processes whose status cannot be read are left out.
std::optional<std::unordered_map<int, int>> Parents();

// The processes whose session id is sid, the leader itself excepted.
std::vector<int> SessionMembers(int sid);

// The fields of /proc/<pid>/stat (see splitStat); nullopt when not found.
std::optional<std::vector<std::string>> Stat(int pid);

// Splits one status line (base::SplitProcStat): field 0 the id, field 1 the
// command name (between the first "(" and the last ")"), then the rest at runs
// of white space. nullopt when the parentheses are missing or fewer than 24
// fields result.
std::optional<std::vector<std::string>> splitStat(std::string_view line);

// Sends sig to the process group leader and to every member of the session,
// ignoring failures. By number: for the recorded processes of an earlier
// instance (KillTree), which this program never started.
void signalSession(pid_t leader, int sig);

// Sends sig to what the leader left behind, only when the leader's number is
// free (the null signal says there is no such process), so that a number
// reused by an unrelated process is never signalled. True when a send
// succeeded. By number, like signalSession(pid_t, int).
bool signalLeftBehind(pid_t leader, int sig);

// The same two for a leader this program started: through pidfds only (see
// the top of this file), so that nothing is sent to a session that took over
// the leader's number after it was reaped. signalSession also signals the
// leader itself; signalLeftBehind sends nothing while the leader still holds
// its number.
void signalSession(const Process& leader, int sig);
bool signalLeftBehind(const Process& leader, int sig);

// A process session an earlier run of this program started and may have left
// running when it ended badly: the leader's number, and a test of whether the
// process holding a number now is the one that run started (asked of the
// leader, and of each member found in its session when the leader is gone).
struct Leftover {
  pid_t leader = 0;
  std::function<bool(pid_t pid, bool is_leader)> ours;
};

// Ends what is left of each session: a hang-up to every process of it that is
// ours (all of the session while its leader is ours; when the leader is
// gone, each member that is), 500 ms when anything was sent, then a kill to
// those still there, and a wait (up to kKillWait) until they have exited, so
// that none is left when it returns. Every test and signal goes through a pidfd opened before
// the test, so a number taken over by another process is never signalled.
// Answers, per leftover, whether anything of it was signalled.
std::vector<bool> EndLeftovers(const std::vector<Leftover>& list);

// pidfds of the processes whose session id is sid, the leader excepted, each
// opened before its status was read. They are that session's only while
// something holds the number sid throughout; the caller makes sure of that.
std::vector<PidHandle> sessionMemberHandles(int sid);

}  // namespace quillmoor::proctree
