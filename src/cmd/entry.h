// The process entry: one executable is both the desktop application and the
// command-line tool agents and users call. The first word picks a subcommand
// from the table below; anything else is the main command, whose flags decide
// whether this process stops a running instance, joins one, or becomes it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmoor::base {
class FlagSet;
}  // namespace quillmoor::base

namespace quillmoor::cmd {

// The main command's settings for one run.
struct Options {
  std::string dir = ".";  // -C, else QUILLMOOR_DIR, else "."
  bool dirGiven = false;  // -C given, or QUILLMOOR_DIR not empty
  std::string agent;      // -agent: the agent new panes of this run start as
  bool fresh = false;     // -new
  bool shell = false;     // -shell
  bool noWindow = false;  // -no-window
  bool detach = false;    // -detach
  bool solo = false;      // -solo
};

// Options plus the two flags without an environment equivalent.
struct CliFlags {
  Options opts;
  bool quit = false;
  bool version = false;
};

// One subcommand: its word, the lines the main usage shows for it (empty for
// the words `help` does not know), and what runs it. run answers the process's
// exit status.
struct Subcommand {
  std::string_view name;
  std::string_view usage;
  std::function<int(const std::vector<std::string>& args)> run;
};

// Every subcommand, in the order the main usage lists them.
const std::vector<Subcommand>& Subcommands();

// Maps a subcommand's outcome to the exit status: 0 on success; otherwise
// "quillmoor <word>: <err>" on standard error and 1, except that
// kErrAlreadyReported prints nothing more.
int Finish(std::string_view word, const base::Status& st);

// The main command's flag set, each default taken from its environment
// variable, its usage printer set to MainUsage.
void DefineMainFlags(base::FlagSet& fs, CliFlags& f);
// The main usage for a flag set built by DefineMainFlags.
std::string MainUsage(const base::FlagSet& fs);

// Runs the whole process for the arguments after the program's name and
// answers its exit status.
int Main(std::vector<std::string> args);

}  // namespace quillmoor::cmd
