// Starting a process under a chosen process number, for tests that show a
// number this program used before being taken over by an unrelated process.
// The kernel hands out chosen numbers only to a privileged caller (clone3 with
// set_tid); elsewhere the start is refused and such tests skip.
#pragma once

#include <sys/types.h>

namespace quillmoor::testsupport {

// Starts `/bin/sh -c script` as a new session leader under the number want,
// with its standard output on out (-1: inherited). The caller reaps it.
// -1 when the kernel refuses the number (no privilege, or it is taken).
pid_t StartWithPid(pid_t want, const char* script, int out = -1);

}  // namespace quillmoor::testsupport
