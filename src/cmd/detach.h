// -detach: the program starts a copy of itself in a new session (so the copy
// has no controlling terminal), relays what the copy says until it has printed
// where it serves, and ends, handing the terminal back. The copy later lets go
// of the terminal's outputs too.
#pragma once

#include <string>
#include <vector>

namespace quillmoor::cmd {

struct DetachOutcome {
  bool end = false;  // this process is the starting one and ends now
  int status = 0;    // its exit status then
};

// Called before the start-up when -detach is in force. In the copy (marked by
// QUILLMOOR_DETACHED) it notes that and lets the start go on.
DetachOutcome DetachFromTerminal();

// The environment of the detached copy: from's, marked as the copy's.
std::vector<std::string> DetachedCopyEnv(char** from);

// Whether this process is the copy -detach started.
bool DetachedCopy();

// Standard output and error to /dev/null; nothing when it cannot be opened.
void OutputsToNull();
// On a hang-up while detached: SIGPIPE ignored and the outputs let go.
void LetTerminalGo();

}  // namespace quillmoor::cmd
