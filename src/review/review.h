// Reviewers of tool calls that can only ever allow: the read-only policy
// behind a pane's auto-approval switch (Decide) and the inbox-read check
// asked for every pane (MailRead). Anything they are not sure of gets the
// zero Decision, after which the agent asks the person as usual; neither
// ever denies. Both are stateless and may be called from any thread.
//
//   review::Decision d = review::Decide("Bash", R"({"command":"cat README.md"})", cwd);
//   if (d.Allow) reply.PermissionDecision = "allow";
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hooks/api.h"

namespace quillmoor::review {

// Allow and Reason; the zero value is "no decision".
using Decision = hooks::ReviewDecision;

// The reason of every allowing answer of Decide.
inline constexpr std::string_view kReadOnlyReason = "auto-approve read-only: a read-only command";
// The reason of an allowed inbox read.
inline constexpr std::string_view kMailReason = "allow: reading Quillmoor mail";

// tool: the tool's name; input: its input as raw JSON; dir: the folder the
// call runs in. A Bash call is let through only when its command is a single
// plain call of a command that only reads, inside the project, naming no
// secret file; a git read also needs git in dir to have nothing configured
// that runs a program or reaches the network.
Decision Decide(std::string_view tool, std::string_view input, std::string_view dir);

// The PATH panes run with and this program's executable.
struct MailEnv {
  std::string Path;
  std::string Exe;
  // Whether `quillmoor` run in dir with that PATH reaches this program.
  bool runsThisApp(const std::string& dir) const;
};
// env: "NAME=value" entries; the PATH is the last entry named exactly PATH.
MailEnv MailEnvFrom(const std::vector<std::string>& env, std::string exe);
// Lets `quillmoor inbox` reads through, written exactly in one of the fixed
// forms, in a folder holding nothing the shell could run in the program's
// place, with this very program first on the PATH.
Decision MailRead(std::string_view tool, std::string_view input, std::string_view dir,
                  std::string_view path, std::string_view exe);

// The parts, exposed for tests.
std::pair<bool, std::string> readOnlyCommand(std::string_view command);
bool unsafeFlag(std::string_view arg);
bool outsideProject(std::string_view arg);
bool gitCheck(const std::string& dir, bool enters_submodules);
// No hook of the repository's would run when git refreshes its index: no
// core.hooksPath and no executable post-index-change hook.
bool indexHookFree(const std::string& dir);
bool configRunsNothing(const std::string& dir);
bool harmlessValue(const std::string& key, const std::string& value);
bool hasSubmodule(const std::string& dir);
bool mailReadCommand(std::string_view command);
bool cwdHoldsNoQuillmoor(const std::string& dir);
bool namesQuillmoor(std::string_view name);

}  // namespace quillmoor::review
