/*
 * Starts a shell through a raw clone3 call, which returns in both processes as fork does: the
 * child goes on to exec, the parent gets the number or -1.
 */
#include "testsupport/chosen_pid.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace quillmoor::testsupport {

pid_t StartWithPid(pid_t want, const char* script, int out) {
#if defined(SYS_clone3)
  // Everything the child uses is ready before it exists.
  const char* argv[] = {"sh", "-c", script, nullptr};
  struct clone_args args {};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&want);
  // One entry sets the number in the child's innermost PID namespace alone.
  args.set_tid_size = 1;
  long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) {
    ::setsid();
    if (out >= 0) ::dup2(out, 1);
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
#else
  (void)want;
  (void)script;
  (void)out;
  return -1;
#endif
}

}  // namespace quillmoor::testsupport
