// What a pane's program is started with, beyond its argument template: the
// environment every pane gets, the argument list of a shell pane, and the
// command that runs the user's own status-line command.
//
// A pane's environment is the instance's own, minus variables that would
// mislead the pane's program (another Claude Code session's variables, the
// chat command's endpoint overrides, the identity of the terminal the instance
// was started from, and every agent's stripEnv names), plus
// "TERM=xterm-256color" and "COLORTERM=truecolor", plus the pane's own entries
// on top. Later entries win, so a pane variable beats an agent's env entry and
// either beats the two terminal variables.
//
// Everything here is a pure function of its arguments and of the environment
// at the moment of the call; nothing is cached and nothing fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"
#include "proctree/process.h"

namespace quillmoor::session {

// The pane's environment: the instance's environment without the fixed
// names, the strip names and every name the layered entries set; then the
// terminal variables and extra layered (each name once, its last value at the
// place of its last occurrence).
std::vector<std::string> EnvStripping(const std::vector<std::string>& strip,
                                      const std::vector<std::string>& extra);

// The same over a given environment instead of the process's own.
std::vector<std::string> envStrippingFrom(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& strip,
                                          const std::vector<std::string>& extra);

// Flattens layers into one list in which every name occurs once, at the place
// of its last occurrence with its last value. Entries without "=" are kept.
std::vector<std::string> layerEnv(const std::vector<std::vector<std::string>>& layers);

// The argument list of a shell pane: $SHELL and "-l" when SHELL names a
// program that can be found, else "/bin/sh" alone.
using Getenv = std::function<std::string(const char* name)>;
using LookPath = std::function<base::Result<std::string>(std::string_view name)>;
std::vector<std::string> shellArgsFor(const Getenv& getenv, const LookPath& look_path);

// The executable that runs the built-in chat command and the status-line
// bridge: this program itself.
std::string chatExeFor(std::string_view exe);

// Whether the agent's argument templates take the generated Claude Code
// settings file (they mention the settings token).
bool WantsSettings(const agent::Spec& spec);

// Whether some element of args, at any depth, has an If naming the token or a
// Value holding it, in any form the argument builder expands ("settings",
// "{{ settings }}").
bool mentionsToken(const std::vector<agent::Arg>& args, std::string_view name);

// A command, not yet started, that runs line with "/bin/sh -c". It inherits
// this process's environment and working folder; the caller sets its
// standard streams.
proctree::Command ClaudeShellCommand(std::string_view line);

}  // namespace quillmoor::session
