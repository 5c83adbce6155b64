// `quillmoor remote`: the terminal front end of remote access. It enrols this
// machine with a relay, pairs devices, reports the connection, lists, renames
// and unpairs devices, turns remote access off, takes the machine off its
// account, deletes the account and moves the machine to another relay. It
// runs as a process of its own, beside or without a running instance: it
// changes remote.json through the enrolment operations, talks to the relay
// through its API client, and then asks a running instance to re-read the
// enrolment.
//
// Every command gets its words, the writers for standard output and standard
// error, and hooks any of which may be absent, so that tests can stand in for
// the terminal and the running instance.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "remote/client.h"

namespace quillmoor::cmd {

using Writer = std::function<void(std::string_view)>;

struct RemoteHooks {
  // Tells a running instance to re-read the enrolment: (told, error).
  std::function<std::pair<bool, base::Error>()> reload{};
  // Whether an instance of the program runs on this machine.
  std::function<bool()> running{};
  // The yes/no question; absent without a terminal.
  std::function<bool(std::string_view prompt)> yesNo{};
  // The line question; absent without a terminal.
  std::function<std::string(std::string_view prompt)> line{};
  // Opens a link in the default browser.
  std::function<base::Status(const std::string& url)> open{};
  // Where usages and the flag parser's complaints go (standard error).
  Writer err{};
  // The stop an interrupt requests while an enrolment waits; the process's
  // own interrupt watch when absent.
  std::optional<std::stop_token> stop{};
};

// The subcommand's entry: the words after `remote`; the exit status.
int RunRemote(const std::vector<std::string>& args);

// The dispatcher, with the hooks the entry would build.
base::Status remoteCmd(const std::vector<std::string>& args, const Writer& out,
                       const RemoteHooks& hooks);

// The wording helpers, exposed for their tests.
std::string breakAt(std::string_view prefix, size_t indent, std::string_view text);
std::string labelled(std::string_view label, std::string_view text);
std::string fitted(std::string_view text);
std::string orUnnamed(std::string_view name);
int editDistance(std::string_view a, std::string_view b);
base::Error unknownRemote(std::string_view word);
std::string cliWord(std::string_view word);
bool yesAnswer(std::string_view answer);
std::string describeExpiry(const base::Time& expires, std::chrono::system_clock::time_point now);
std::string ago(const base::Time& t, std::chrono::system_clock::time_point now);
std::string plainDuration(std::chrono::nanoseconds d);
std::string pairedSummary(const std::vector<remote::Device>& devices, size_t width);
void printRoster(const Writer& out, const remote::Roster& roster,
                 std::chrono::system_clock::time_point now, bool notRunning);
// The reload's failure as shown: the instance's token masked.
base::Error maskedReloadError(const base::Error& err, const std::string& token);

}  // namespace quillmoor::cmd
