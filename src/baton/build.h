// Building a draft baton from what is known of one pane: the pane itself, what
// its stored conversation shows (first prompts, last reply, the shell commands
// the agent ran and how they ended, batons it was started from) and the git
// state of its folder. Every text that goes into the draft is cleaned of
// hidden characters and scrubbed of secrets, all within a five-second
// deadline, so that a huge conversation cannot hold up a handoff: past it a
// text becomes the mark "[REDACTED: too-large-to-scrub]", never itself.
//
//   ActivityBuilder ab;
//   follower->Poll([&](const ExportEvent& e) { ab.Add(e); return base::Ok(); });
//   Baton draft = Build({.Pane = pane, .Activity = ab.activity(),
//                        .Git = ReadGit(pane.Cwd), .Scrubber = scrubber});
//
// The command list of a baton that an agent asks for (nobody reads it before
// it is sent) is written in a strict form: program names and a well-known
// subcommand only, no failure output. Harden reduces an existing baton's list
// the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "baton/baton.h"
#include "gitx/changes.h"
#include "scrub/scrub.h"
#include "session/transcript/transcript.h"

namespace quillmoor::baton {

// The source pane's facts.
struct Pane {
  std::string ID{};
  std::string Name{};
  std::string Agent{};
  std::string Model{};
  std::string Cwd{};
  std::string Branch{};
  std::string Task{};
};

// One shell command the agent ran.
struct Command {
  std::string Text{};
  std::string Outcome{};  // "ok", "failed", "interrupted"; "" until a result is seen
  std::string Detail{};   // a failure's first line of output
};

// What a conversation shows.
struct Activity {
  std::vector<std::string> Prompts{};  // the user's prompts, trimmed
  std::string LastReply{};             // the newest non-empty reply, trimmed
  std::vector<Command> Commands{};     // oldest first
  std::vector<std::string> Refs{};     // batons named by baton-reference prompts
};

// Folds the steps of a followed conversation into an Activity, bounded: five
// prompts, 50 references, 4000 commands (then the newest 2000). One thread at
// a time.
class ActivityBuilder {
 public:
  void Add(const session::transcript::ExportEvent& e);
  const Activity& activity() const { return a_; }

 private:
  void dropOldest();

  Activity a_;
  std::map<std::string, size_t> index_;  // tool-call id -> position in Commands
};

// The Activity of a conversation read as view entries (no bounds).
Activity ActivityFromEntries(const std::vector<session::transcript::Entry>& entries);

struct GitFacts {
  std::string Branch{};
  std::string Head{};  // seven characters
  std::string Base{};  // upstream, else main, else master
  int64_t Ahead = 0;
  std::vector<gitx::FileChange> Committed{};    // merge base of Base..HEAD, by path
  std::vector<gitx::FileChange> Uncommitted{};  // staged, unstaged and untracked
  std::string Note{};                           // why there are no facts
};

// The git facts of a folder. Never fails: what cannot be read is left empty.
GitFacts ReadGit(const std::string& folder);

struct BuildInput {
  baton::Pane Pane{};
  baton::Activity Activity{};
  GitFacts Git{};
  base::Time Now{};                    // the zero time: the clock's now
  std::vector<std::string> Derived{};  // batons this one derives from
  bool Strict = false;                 // asked for by an agent: nobody reviews it
  // The pane's known secret values; none: a scrubber without known values.
  std::optional<scrub::Scrubber> Scrubber{};
  // The clock the five-second deadline is read from; null: the machine's.
  base::Clock* Clock = nullptr;
};

// The fully scrubbed draft. Never fails.
Baton Build(const BuildInput& in);

// The placeholder of a section nobody has filled in.
inline constexpr std::string_view kNotFilled = "_Not filled in._";

// ---- The command list ----

using ScrubFn = std::function<std::string(std::string_view)>;

// The "Commands and tests run" section: repeated lines folded with a count,
// the newest 15 lines and up to 10 older failures shown.
std::string commandsSection(const std::vector<Command>& cmds, bool strict, const ScrubFn& scrub);
// The line shown for one command.
std::string commandLine(std::string_view text, bool strict, const ScrubFn& scrub);
// The strict form of a command line: the program's name, a well-known
// subcommand, and "..." for anything else. Secret marks become "[redacted]".
std::string Strictly(std::string_view line);
// A copy whose command list is in strict form, without failure details.
Baton Harden(const Baton& b);

// Pieces of Strictly, for tests.
std::vector<std::string> shellWords(std::string_view text);
std::string unquote(std::string_view word);
std::vector<std::string> dropAssignments(std::vector<std::string> words);
std::vector<std::string> envArguments(std::vector<std::string> words);

// Cuts s to at most n bytes without ending inside a UTF-8 sequence.
std::string clipRaw(std::string_view s, size_t n);
// The first line that is not blank, trimmed and clipped to 4096 bytes.
std::string firstLine(std::string_view s);
// Whether a path names a file that holds secrets (.env files, keys).
bool secretFile(std::string_view path);

}  // namespace quillmoor::baton
