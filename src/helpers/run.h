// Ports and the ownership of a helper's processes. A process is taken to be
// a helper's only by its process id together with its start time (or a
// pidfd that pins it): a recorded id that now belongs to another program is
// never signalled, whatever its command line says, and a group is signalled
// only while its leader (alive, or exited but not yet reaped) still holds the
// group's number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "helpers/store.h"

namespace quillmoor::helpers {

// A free port on 127.0.0.1: preferred when it is free and from 1024 to 65535.
base::Result<int> ChoosePort(int preferred);

// Signals the console break to a helper a record shows to be running.
base::Status CtrlBreakHelper(const Store& s, int64_t pid);
base::Status CtrlBreak(int64_t pid);

// One listening socket on a port.
struct listenerRow {
  int cls = 0;  // 0 other address, 1 127.0.0.1, 2 wildcard
  uint64_t holder = 0;
};
std::vector<listenerRow> parseProcNetTCP(std::string_view text, int port);
// 0 undetermined, 1 the helper's, 2 outside the helper.
int decide(const std::vector<listenerRow>& rows, const std::set<uint64_t>& inside,
           const std::set<uint64_t>& outside);
std::set<uint64_t> socketsHeldBy(int64_t pid);
std::pair<std::vector<int64_t>, bool> groupMembers(int64_t pgid);
std::pair<int, std::string> platformListenerOwner(int port, const std::vector<int64_t>& members);
// Who holds the port: the members of the helper's group, or someone else.
std::pair<int, std::string> portOwner(int port, int64_t pgid);

// The process group of one run of a helper, led by a child of this process.
// The owner collects the leader's exit with waitExited (the leader stays a
// zombie, which keeps the group's number from being reused), releases the
// group, and only then reaps the leader.
class procGroup {
 public:
  explicit procGroup(pid_t leader) : pid_(leader) {}
  pid_t pid() const { return pid_; }
  // Blocks until the leader has exited, leaving it unreaped.
  void waitExited() const;
  // After the leader has exited: waits, 50 ms at a time, while the group
  // still has members other than the leader, until deadline.
  void drain(std::chrono::steady_clock::time_point deadline) const;
  // The first call only: when the leader has exited and is not yet reaped,
  // ends whatever it left running in its group. A running leader, or one
  // already reaped, gets nothing.
  void release();
  bool released() const { return released_.load(); }
  // Reaps the leader; its wait status, or -1.
  int reap();

 private:
  pid_t pid_;
  std::atomic<bool> released_{false};
  std::atomic<bool> reaped_{false};
};

// Ends a leftover helper of an earlier instance: only when pid is still the
// process that started at started (checked through a pidfd, which pins it
// while it is signalled); SIGINT to its group when it leads one, else to it,
// then SIGKILL after grace. "process %d is not the helper that was
// recorded, so no signal was sent to it" otherwise.
base::Status terminateStale(int64_t pid, const base::Time& started,
                            std::chrono::milliseconds grace);

// The command line of pid contains text (through ps). Only ever a hint for
// messages: never grounds for signalling anything.
bool commandMentions(int64_t pid, std::string_view text);

}  // namespace quillmoor::helpers
