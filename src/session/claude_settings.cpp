/*
 * Writes the settings file that makes Claude Code report a pane's events, and optionally its
 * status line, back to this program. WriteHookSettingsWith leads: it checks the pane id, makes the
 * directory, asks the cached version probe which Claude Code is installed, builds the JSON and
 * replaces the file in one step. The version decides both the set of events and the form of each
 * hook command. A status line the user already has is wrapped, not lost: its command travels
 * encoded inside the new one. The process-wide version cache is the state that calls share.
 */
#include "session/claude_settings.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/fs.h"
#include "base/json.h"
#include "base/lookpath.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "proctree/process.h"
#include "session/launch_env.h"
#include "session/transcript/claude_home.h"
#include "session/trust.h"
#include "store/store.h"

namespace quillmoor::session {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBaseEvents[] = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Notification",
    "Stop",         "SessionEnd",
};
// Events Claude Code reports from 2.1.269 on.
constexpr const char* kNewerEvents[] = {
    "PermissionRequest", "PostToolUseFailure", "StopFailure", "PermissionDenied",
    "SubagentStart",     "SubagentStop",       "PreCompact",  "PostCompact",
};
// From this version on the newer events are added and hooks carry their arguments as a list.
constexpr int64_t kNewMajor = 2, kNewMinor = 1, kNewPatch = 269;
constexpr int kHookTimeoutSec = 5;
constexpr auto kProbeDeadline = 3s;
constexpr auto kProbeOutputWait = 1s;
// An empty answer means the probe failed, so it is tried again after this time; a version once
// found is kept as long as the cache.
constexpr auto kEmptyAnswerLife = 60s;
// An argument with one of these characters, or an empty one, is put in single quotes.
constexpr std::string_view kNeedsQuoting = " \t\n\"'&|<>()^%$`\\;*?[]{}~#!";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A copy of v in which every object's keys are in sorted order, as a map
// decoded from the user's file and written again would be.
base::Json sortedCopy(const base::Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    base::Json out = base::Json::object();
    for (const auto& k : keys) out[k] = sortedCopy(v.at(k));
    return out;
  }
  if (v.is_array()) {
    // The order of an array carries meaning, so its elements stay in place and just the objects
    // inside them are sorted.
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(sortedCopy(e));
    return out;
  }
  return v;
}

VersionCache& processVersionCache() {
  // Built at the first call, which the language makes thread-safe, and then shared by the whole
  // process.
  static VersionCache cache;
  return cache;
}

}  // namespace

// Accepts the 8-4-4-4-12 shape of a UUID in either letter case, without looking at its version
// digits. Since nothing but hex digits and dashes passes, the name cannot hold a slash or a dot
// and so stays inside the settings directory.
bool settingsNameOK(std::string_view pane) {
  if (pane.size() != 36) return false;
  for (size_t i = 0; i < pane.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? pane[i] != '-' : !isHex(pane[i])) return false;
  }
  return true;
}

// Quotes for a POSIX shell: a plain word is returned as it is, an empty one becomes '' so that it
// still counts as an argument, and it's becomes 'it'\''s'.
std::string quoteArgFor(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(kNeedsQuoting) == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Builds one line for a shell to split, so each part is quoted on its own before joining; a path
// with a space stays one argument.
std::string hookCommandLine(const std::string& self, const std::string& endpoint,
                            const std::string& pane, const std::string& event) {
  std::vector<std::string> parts = {quoteArgFor(self)};
  for (std::string_view a :
       {std::string_view("hook"), std::string_view("--endpoint"), std::string_view(endpoint),
        std::string_view("--session"), std::string_view(pane), std::string_view("--event"),
        std::string_view(event)}) {
    parts.push_back(quoteArgFor(a));
  }
  return base::Join(parts, " ");
}

// Base64 with the URL alphabet and no padding, so none of the output's characters needs shell
// quoting: "a" becomes "YQ".
std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Where char is signed, a byte above 0x7F would otherwise widen to a negative number and spoil
  // the bits beside it.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits fill one character and part of a second, whose four low bits stay zero.
    uint32_t n = at(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// The user's command goes in as one encoded word after --then, so its own quotes, spaces and line
// breaks cannot disturb the line around it. Without a user command the option is left out.
std::string bridgeCommand(const std::string& exe, const std::string& usage_endpoint,
                          const std::string& pane, const std::string& user_command) {
  std::vector<std::string> args = {"statusline", "--endpoint", usage_endpoint, "--session", pane};
  if (!user_command.empty()) {
    args.push_back("--then");
    args.push_back(base64URL(user_command));
  }
  std::vector<std::string> parts = {quoteArgFor(exe)};
  for (const auto& a : args) parts.push_back(quoteArgFor(a));
  return base::Join(parts, " ");
}

// Compares the first word of text as three numbers, so "2.1.269 (Claude Code)" is read as 2, 1,
// 269, and 2.1.269 counts as newer than 2.1.99. Digits at the start of a part are enough:
// "269-beta" reads as 269. Fewer than two dots, a part with no leading digit or a number too large
// gives false, so an unknown version counts as old.
bool versionAtLeast(std::string_view text, int64_t major, int64_t minor, int64_t patch) {
  std::string t = base::TrimSpace(text);
  std::string_view v = t;
  if (auto sp = v.find(' '); sp != std::string_view::npos) v = v.substr(0, sp);
  std::vector<std::string> parts;
  for (int i = 0; i < 2; ++i) {
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return false;
    parts.emplace_back(v.substr(0, dot));
    v = v.substr(dot + 1);
  }
  parts.emplace_back(v);
  int64_t nums[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    size_t n = 0;
    while (n < p.size() && p[n] >= '0' && p[n] <= '9') ++n;
    if (n == 0) return false;
    int64_t val = 0;
    for (size_t k = 0; k < n; ++k) {
      int d = p[k] - '0';
      // Tested before the multiplication, because signed overflow is undefined behaviour in C++.
      if (val > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
      val = val * 10 + d;
    }
    nums[i] = val;
  }
  const int64_t want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    // The first part that differs decides: 2.2.0 passes against 2.1.269 although its patch is
    // smaller.
    if (nums[i] != want[i]) return nums[i] > want[i];
  }
  return true;
}

base::Result<std::string> LookClaude() {
  auto p = base::LookPath("claude");
  if (!p) {
    return base::Unexpected(base::Errorf(
        "the `claude` CLI was not found on PATH; install Claude Code first: {}", p.error()));
  }
  return *p;
}

// Runs the program with --version and returns its trimmed output, or an empty string if it is not
// found, runs too long or fails. An empty exe means the `claude` found on PATH.
std::string installedClaudeVersion(const std::string& exe) {
  auto path = exe.empty() ? LookClaude() : base::LookPath(exe);
  if (!path) return "";
  proctree::Command cmd;
  cmd.path = *path;
  cmd.args = {*path, "--version"};
  auto run = proctree::Output(std::move(cmd), kProbeDeadline, kProbeOutputWait);
  // Output left open by a child of a program that itself exited with 0 still
  // counts: Success covers that case.
  if (!run.Success()) return "";
  return base::TrimSpace(run.out);
}

VersionCache::VersionCache(base::Clock& clock, Probe probe)
    : clock_(clock), probe_(std::move(probe)) {}

// The lock is held while the probe runs, so callers arriving together for one exe share a single
// run instead of each starting their own; a slow probe also holds up callers asking for another
// exe.
std::string VersionCache::Get(const std::string& exe) {
  std::lock_guard lk(mu_);
  auto now = clock_.Mono();
  if (auto it = answers_.find(exe); it != answers_.end()) {
    if (!it->second.version.empty()) return it->second.version;
    if (now - it->second.at < kEmptyAnswerLife) return "";
  }
  std::string v = probe_(exe);
  // The clock is read again, so the life of an empty answer counts from the end of the probe, not
  // from before it.
  answers_[exe] = versionAnswer{v, clock_.Mono()};
  return v;
}

std::string cachedClaudeVersion(const std::string& exe) { return processVersionCache().Get(exe); }

// Looks in the project's local settings, the project's shared ones and then the user's own. The
// first file with a statusLine member decides, even if that member is unusable; files that are
// missing, unreadable or not a JSON object are passed over.
std::optional<base::Json> userStatusLine(const std::string& work_dir,
                                         const std::string& claude_home) {
  std::vector<std::string> candidates;
  // A command found in the project's files ends up in the status command built here, so those
  // files are read only for a trusted directory.
  if (!work_dir.empty() && IsTrusted(work_dir)) {
    candidates.push_back(base::JoinPath(work_dir, ".claude/settings.local.json"));
    candidates.push_back(base::JoinPath(work_dir, ".claude/settings.json"));
  }
  if (!claude_home.empty()) candidates.push_back(base::JoinPath(claude_home, "settings.json"));
  for (const auto& path : candidates) {
    // Settings files belong to the user and to Claude Code: never a pipe or
    // a device, never more than a settings file holds.
    auto data = base::ReadRegularFile(
        path,
        {.maxBytes = 1 << 20, .within = std::chrono::seconds(5), .link = base::FinalLink::kFollow});
    if (!data) continue;
    std::string_view text = *data;
    // A byte order mark at the front is not part of the JSON text, so it is dropped before
    // parsing.
    if (base::HasPrefix(text, kBOM)) text.remove_prefix(kBOM.size());
    auto doc = base::Parse(text);
    if (!doc || !doc->is_object()) continue;
    auto it = doc->find("statusLine");
    if (it == doc->end()) continue;
    const base::Json& sl = *it;
    // Returns instead of trying the next file, so a broken entry here hides one in a later file.
    if (!sl.is_object()) return std::nullopt;
    auto type = sl.find("type");
    auto command = sl.find("command");
    if (type == sl.end() || !type->is_string() || type->get<std::string>() != "command") {
      return std::nullopt;
    }
    if (command == sl.end() || !command->is_string() ||
        base::TrimSpace(command->get<std::string>()).empty()) {
      return std::nullopt;
    }
    return sl;
  }
  return std::nullopt;
}

// Pref "off" or a missing endpoint gives no status line, and "on" gives one in any case. With
// another value the user's own status line is wrapped if there is one, and nothing is added if
// there is none.
std::optional<base::Json> statusLineSetting(const std::string& pref,
                                            const std::string& usage_endpoint,
                                            const std::string& work_dir,
                                            const std::string& claude_home, const std::string& pane,
                                            const std::string& self) {
  if (pref == "off" || usage_endpoint.empty()) return std::nullopt;
  std::string home = claude_home.empty() ? transcript::claudeHome() : claude_home;
  auto user = userStatusLine(work_dir, home);
  if (!user && pref != "on") return std::nullopt;
  // Starting from the user's object keeps its other members; just type and command are replaced.
  base::Json obj = user ? *user : base::Json::object();
  std::string user_command;
  // Must be read before the command member is overwritten below.
  if (auto it = obj.find("command"); it != obj.end() && it->is_string()) {
    user_command = it->get<std::string>();
  }
  obj["type"] = "command";
  obj["command"] = bridgeCommand(chatExeFor(self), usage_endpoint, pane, user_command);
  return sortedCopy(obj);
}

// Builds the whole document from its arguments and the user's status line. An empty version, as a
// failed probe leaves it, selects the older form with the base events alone.
base::Result<std::string> hookSettingsJSON(std::string_view version, const std::string& pane,
                                           const std::string& self,
                                           const std::string& hook_endpoint,
                                           const std::string& status_pref,
                                           const std::string& usage_endpoint,
                                           const std::string& work_dir,
                                           const std::string& claude_home) {
  const bool newer = versionAtLeast(version, kNewMajor, kNewMinor, kNewPatch);
  std::vector<std::string> events(std::begin(kBaseEvents), std::end(kBaseEvents));
  if (newer) events.insert(events.end(), std::begin(kNewerEvents), std::end(kNewerEvents));
  std::sort(events.begin(), events.end());  // the hooks object is written in key order

  base::Json hooks = base::Json::object();
  for (const auto& event : events) {
    base::Json hook = base::Json::object();
    hook["type"] = "command";
    if (newer) {
      hook["command"] = self;
      // Each argument is a string of its own here, so nothing is quoted; the older form is a
      // single line and needs hookCommandLine.
      hook["args"] = {"hook", "--endpoint", hook_endpoint, "--session", pane, "--event", event};
    } else {
      hook["command"] = hookCommandLine(self, hook_endpoint, pane, event);
    }
    hook["timeout"] = kHookTimeoutSec;
    base::Json matcher = base::Json::object();
    // Each event maps to an array of groups, and each group holds an array of hooks; here both
    // have one element.
    matcher["hooks"] = base::Json::array({hook});
    hooks[event] = base::Json::array({matcher});
  }
  base::Json doc = base::Json::object();
  doc["hooks"] = std::move(hooks);
  if (auto sl = statusLineSetting(status_pref, usage_endpoint, work_dir, claude_home, pane, self)) {
    doc["statusLine"] = std::move(*sl);
  }
  // An exception from the encoder is turned into an error result, so callers have one kind of
  // failure to handle.
  try {
    return base::Marshal(doc);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("encode settings: {}", base::Error::New(e.what())));
  }
}

base::Result<std::string> WriteHookSettingsWith(std::string_view exe, const std::string& dir,
                                                const std::string& pane, const std::string& self,
                                                const std::string& hook_endpoint,
                                                const std::string& status_pref,
                                                const std::string& usage_endpoint,
                                                const std::string& work_dir,
                                                const std::string& claude_home) {
  // Checked before anything touches the disk, because the id becomes part of the file name.
  if (!settingsNameOK(pane)) {
    return base::Unexpected(base::Errorf("pane id {} cannot name a settings file: it is not a UUID",
                                         base::Quote(pane)));
  }
  // The file tells where the instance listens for this pane's hooks: private.
  if (auto st = base::MkdirAll(dir, 0700); !st) {
    return base::Unexpected(base::Errorf("create settings dir: {}", st.error()));
  }
  // The name depends on the pane alone, so writing again for the same pane replaces its earlier
  // file.
  std::string path = base::JoinPath(dir, pane + ".settings.json");
  // A failed probe does not stop the writing: the version is then empty and the older form is
  // used.
  std::string version = cachedClaudeVersion(std::string(exe));
  auto data = hookSettingsJSON(version, pane, self, hook_endpoint, status_pref, usage_endpoint,
                               work_dir, claude_home);
  if (!data) return base::Unexpected(data.error());
  // Replaced whole by rename: Claude Code may be reading the file of a pane
  // whose agent restarts, and must never see it half written.
  if (auto st = store::WriteAtomic(path, *data); !st) {
    return base::Unexpected(base::Errorf("write settings: {}", st.error()));
  }
  return path;
}

}  // namespace quillmoor::session
