// Claude Code's per-pane settings file and the command lines it carries.
//
// Every Claude Code pane gets a settings file of its own,
// sessions/<pane id>.settings.json, passed to Claude Code with "--settings".
// It makes this program the hook command of each lifecycle event (the `hook`
// subcommand) and, when the user's preference allows, the status-line command
// (the `statusline` subcommand, which relays the status-line input to the
// instance and then runs the user's own status-line command, if any). Which
// events get a hook, and whether the hooks are written as one shell line or
// as a program with arguments, depends on the installed Claude Code version,
// probed once per executable name with `<exe> --version` under a 3 s deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quillmoor::session {

// Writes the pane's settings file into dir (created when missing) and returns
// its path. exe is the agent's executable name (for the version probe), self
// this program's own executable, status_pref the spend.statusLine preference
// ("on", "off" or anything else), claude_home Claude Code's home folder for the
// agent ("" for the environment's). The pane id must be a UUID, since it names
// the file. The folder is created private (0700) and the file is replaced
// whole through the store's atomic write, so Claude Code never reads it half
// written when the pane's agent restarts.
base::Result<std::string> WriteHookSettingsWith(
    std::string_view exe, const std::string& dir, const std::string& pane, const std::string& self,
    const std::string& hook_endpoint, const std::string& status_pref,
    const std::string& usage_endpoint, const std::string& work_dir, const std::string& claude_home);

// The settings file's content for a known installed version ("" unknown).
base::Result<std::string> hookSettingsJSON(
    std::string_view version, const std::string& pane, const std::string& self,
    const std::string& hook_endpoint, const std::string& status_pref,
    const std::string& usage_endpoint, const std::string& work_dir, const std::string& claude_home);

// Whether a pane id may name a settings file: the canonical UUID text.
bool settingsNameOK(std::string_view pane);

// The path of `claude` on the PATH.
base::Result<std::string> LookClaude();

// The installed version text of exe (from the process-wide cache).
std::string cachedClaudeVersion(const std::string& exe);
// Runs `<exe> --version` (exe "" means `claude` on the PATH) with a 3 s
// deadline; the trimmed output, or "" on any failure.
std::string installedClaudeVersion(const std::string& exe);

// The version cache: a non-empty answer is kept for the process's life, an
// empty one for 60 s. The probe runs under the cache's mutex, so concurrent
// pane starts probe once and the others read the answer.
class VersionCache {
 public:
  using Probe = std::function<std::string(const std::string& exe)>;
  explicit VersionCache(base::Clock& clock = base::RealClock(),
                        Probe probe = installedClaudeVersion);
  std::string Get(const std::string& exe);

 private:
  struct versionAnswer {
    std::string version;
    base::Clock::MonoTime at;
  };
  base::Clock& clock_;
  Probe probe_;
  std::mutex mu_;
  std::map<std::string, versionAnswer> answers_;
};

// Whether text names a version at least major.minor.patch.
bool versionAtLeast(std::string_view text, int64_t major, int64_t minor, int64_t patch);

// One hook as a single shell line.
std::string hookCommandLine(const std::string& self, const std::string& endpoint,
                            const std::string& pane, const std::string& event);

// An argument quoted for a POSIX shell when it needs it.
std::string quoteArgFor(std::string_view arg);

// The status-line object to install, or nullopt.
std::optional<nlohmann::ordered_json> statusLineSetting(
    const std::string& pref, const std::string& usage_endpoint, const std::string& work_dir,
    const std::string& claude_home, const std::string& pane, const std::string& self);

// The user's own status-line object. The project's .claude settings files are
// outside input (a cloned checkout can carry them), so they are read only when
// Claude Code trusts the folder; the home folder's settings.json always is.
std::optional<nlohmann::ordered_json> userStatusLine(const std::string& work_dir,
                                                     const std::string& claude_home);

// The status-line bridge: `<exe> statusline --endpoint E --session P
// [--then <user command, base64url>]`.
std::string bridgeCommand(const std::string& exe, const std::string& usage_endpoint,
                          const std::string& pane, const std::string& user_command);

// RFC 4648 base64url without padding.
std::string base64URL(std::string_view bytes);

}  // namespace quillmoor::session
