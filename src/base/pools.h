// The instance's threads that are not per pane, named and sized in one place,
// so that the thread count of a running instance (a fixed number plus one per
// pane, whatever the number of windows) can be read off this page.
//
// Three worker pools take the short blocking jobs:
//   kWorkers       the instance's own: folder listings, pictures, key
//                  commands, typed prompts, git, ending a process tree
//   kControlTasks  the control hub's: a window's commands that wait on
//                  something slow
//   kAgentApi      the local agent API's: hook events and agent requests,
//                  which may wait on the command loop or on a person
// Besides them: the network I/O threads (kIoThreads, which also run the
// sockets' timers), the command loop, the timer service of the machine's
// clock, and the long-lived loops their objects own.
//
// Waiting for a process tree to end takes no pool thread: the signals are
// sent at once and the escalation is a timer on the clock's timer service.
#pragma once

#include <cstddef>

#include "base/worker_pool.h"

namespace quillmoor::base::pools {

inline constexpr WorkerPool::Options kWorkers{.threads = 8, .queue = 256};
// git may take seconds: its jobs take at most this many of kWorkers' threads
// (a WorkerPool::Lane), so that windows' commands always find one.
inline constexpr size_t kGitWidth = 4;
// The steps of ending panes' process trees (signals, /proc reads) likewise
// take at most this many.
inline constexpr size_t kEndingWidth = 2;
inline constexpr WorkerPool::Options kControlTasks{.threads = 8, .queue = 256};
// A request of each kept connection may wait for a worker: its queue is the
// agent API's connection limit.
inline constexpr WorkerPool::Options kAgentApi{.threads = 16, .queue = 256};
inline constexpr int kIoThreads = 2;

}  // namespace quillmoor::base::pools
