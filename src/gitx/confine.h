// Confined starts: a git read that can start no program but git itself.
//
// A checkout's settings can name programs git starts while it only reads
// (a filter's clean command, a text conversion, an external diff). A check of
// the settings before the read cannot hold: they may change between the check
// and git's own reading of them. So a read is started in a kernel sandbox
// (Landlock) that allows executing only the git program, its copy in git's
// own folder and the loader they need: whatever a setting names, and any
// shell git would run it through, fails to start. Nothing else of the
// read is restricted, so its results are git's own.
//
//   if (gitx::ConfinementAvailable()) ... reads need no program scan
//   auto proc = gitx::SpawnConfined(cmd);   // cmd.path: the git program
#pragma once

#include <string>

#include "base/error.h"
#include "proctree/process.h"

namespace quillmoor::gitx {

// Whether this system can confine starts of the git program at git_path
// (the kernel has Landlock and git is a native program). Probed once per
// git program.
bool ConfinementAvailable(const std::string& git_path);
// The same for the git found on PATH; false without git.
bool ConfinementAvailable();

// Starts cmd (whose path is the git program) so that it, and everything it
// starts, can execute nothing but git. Fails rather than starting it
// unconfined.
base::Result<proctree::Process> SpawnConfined(const proctree::Command& cmd);

}  // namespace quillmoor::gitx
