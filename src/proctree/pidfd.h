// The kernel's process descriptors (pidfds), where it offers them: signals
// and liveness tests through them reach the process they were opened for,
// never a later holder of its number. Internal to this package.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace quillmoor::proctree {

// A pidfd for pid (close-on-exec), or -1 with errno set.
inline int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// 0 when sig was sent, -1 with errno set otherwise (ESRCH once the process
// has been reaped).
inline int sendPidfdSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// True while the process holds its number (running, or a zombie not reaped).
inline bool pidfdAlive(int pidfd) { return pidfd >= 0 && sendPidfdSignal(pidfd, 0) == 0; }

}  // namespace quillmoor::proctree
