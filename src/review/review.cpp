#include "review/review.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gitx/programs.h"
#include "gitx/run.h"
#include "record/record.h"
#include "review/internal.h"

namespace quillmoor::review {

namespace {

constexpr size_t kMaxCommand = 4096;
// Both git runs of a review are bounded so a hook reply never waits long.
constexpr gitx::Duration kGitLimit = std::chrono::seconds(5);
// A line of `git ls-files --stage` longer than this counts as a gitlink.
constexpr size_t kMaxIndexLine = size_t{1} << 20;

constexpr std::array<std::string_view, 16> kReadCommands = {
    "ls", "pwd",  "cat",   "head", "tail",     "wc",      "grep", "which",
    "whoami", "diff", "stat", "cut", "basename", "dirname", "true", "type",
};
constexpr std::array<std::string_view, 7> kGitReads = {
    "status", "diff", "log", "show", "blame", "rev-parse", "describe",
};
constexpr std::array<std::string_view, 4> kUnsafeFlags = {
    "--output", "--ext-diff", "--textconv", "--submodule"};

constexpr std::string_view kRunsPattern =
    "^(core\\.fsmonitor|diff\\.external|diff\\.submodule|diff\\..+\\.(command|textconv)|"
    "filter\\..+\\.(clean|smudge|process)|gpg\\.program|gpg\\..+\\.program|trace2\\..+|"
    "extensions\\.partialclone|remote\\..+\\.promisor)$";

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

std::string_view afterEquals(std::string_view arg) {
  auto eq = arg.find('=');
  return eq == std::string_view::npos ? arg : arg.substr(eq + 1);
}

// The shell splits words at spaces and tabs only; any other white space or
// control character would make the words this review sees differ from the
// ones the shell runs, so such a command is not judged at all.
bool shellSplitsAsWeDo(std::string_view command) {
  std::string_view s = command;
  while (!s.empty()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(s, &size);
    if (size == 0) return false;
    if (r == U'\uFFFD' && s.substr(0, size) != "\xEF\xBF\xBD") return false;  // broken UTF-8
    if (r != ' ' && r != '\t' && (base::utf8::IsSpace(r) || base::utf8::IsControl(r))) {
      return false;
    }
    s.remove_prefix(size);
  }
  return true;
}

// Runs git for the review: its own file-system monitor off (the runner adds
// that), no prompts, no optional locks, no pager, at most 5 seconds.
gitx::RunResult gitIn(const std::string& dir, std::vector<std::string> args, gitx::Output* out) {
  gitx::RunRequest req;
  req.limit = kGitLimit;
  req.dir = dir;
  req.extra_env = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "GIT_PAGER=cat"};
  req.out = out;
  req.args = std::move(args);
  return gitx::RunToEnv(req);
}

// Scans `git ls-files --stage` as it streams for a gitlink entry, keeping no
// more than the line in hand.
class GitlinkFinder : public gitx::Output {
 public:
  void Write(std::string_view b) override {
    for (char c : b) {
      if (found_) return;
      if (c == '\n') {
        check();
        line_.clear();
        len_ = 0;
        continue;
      }
      if (++len_ > kMaxIndexLine) found_ = true;  // too long to read counts as one
      if (line_.size() < 7) line_.push_back(c);
    }
  }
  const std::string& String() const override { return line_; }
  bool Found() {
    if (len_ > 0) check();
    return found_;
  }

 private:
  void check() {
    if (line_ == "160000 ") found_ = true;
  }
  std::string line_;
  size_t len_ = 0;
  bool found_ = false;
};

}  // namespace

std::string commandOf(std::string_view input) {
  try {
    auto j = nlohmann::json::parse(input);
    if (!j.is_object()) return "";
    auto it = j.find("command");
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

bool unsafeFlag(std::string_view arg) {
  std::string_view name = arg.substr(0, arg.find('='));
  for (std::string_view f : kUnsafeFlags) {
    // git might one day take an abbreviation of a long flag, so any start of
    // one of these (past "--" and a letter) counts as the flag itself.
    if (name.size() >= 3 && f.substr(0, name.size()) == name) return true;
  }
  return false;
}

bool outsideProject(std::string_view arg) {
  std::string_view v = afterEquals(arg);
  if (v.empty()) return false;
  if (v[0] == '/' || v[0] == '\\' || v[0] == '~') return true;
  if (v.size() >= 2 && v[1] == ':' &&
      ((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) {
    return true;
  }
  return v.find("..") != std::string_view::npos;
}

std::pair<bool, std::string> readOnlyCommand(std::string_view command) {
  if (HasShellChar(command) || !shellSplitsAsWeDo(command)) return {false, ""};
  std::vector<std::string> words = base::Fields(command);
  if (words.empty()) return {false, ""};
  for (size_t i = 1; i < words.size(); ++i) {
    if (outsideProject(words[i]) || record::SecretPath(words[i])) return {false, ""};
    // git names a file in a commit as <rev>:<path>; the path is what is read.
    if (auto colon = words[i].rfind(':'); colon != std::string::npos &&
                                          record::SecretPath(words[i].substr(colon + 1))) {
      return {false, ""};
    }
  }
  if (oneOf(kReadCommands, words[0])) return {true, ""};
  if (words.size() >= 2 && words[0] == "git" && oneOf(kGitReads, words[1])) {
    for (size_t i = 2; i < words.size(); ++i) {
      if (unsafeFlag(words[i])) return {false, ""};
    }
    return {true, words[1]};
  }
  return {false, ""};
}

bool harmlessValue(const std::string& key, const std::string& value) {
  if (key == "core.fsmonitor") {
    static constexpr std::array<std::string_view, 9> kOwnMonitor = {
        "", "0", "1", "no", "on", "off", "yes", "true", "false"};
    return oneOf(kOwnMonitor, base::ToLowerASCII(base::TrimSpace(value)));
  }
  for (const auto& [k, v] : gitx::LfsFilters()) {
    if (key == k) return value == v;
  }
  return false;
}

bool configRunsNothing(const std::string& dir) {
  gitx::Buffer out;
  auto r = gitIn(dir, {"config", "--null", "--get-regexp", std::string(kRunsPattern)}, &out);
  if (!r.ok()) return gitx::ExitStatus(r.err) == 1 && out.String().empty();
  for (const std::string& rec : gitx::SplitNul(out.String())) {
    if (rec.empty()) continue;
    auto nl = rec.find('\n');
    std::string key = rec.substr(0, nl);
    std::string value = nl == std::string::npos ? "" : rec.substr(nl + 1);
    if (!harmlessValue(key, value)) return false;
  }
  return true;
}

bool hasSubmodule(const std::string& dir) {
  GitlinkFinder finder;
  auto r = gitIn(dir, {"ls-files", "--stage"}, &finder);
  if (!r.ok()) return true;
  return finder.Found();
}

bool indexHookFree(const std::string& dir) {
  // A hooks folder of the repository's own choosing (what husky sets up) may
  // hold anything, so a hooks path set at all counts as a hook.
  // The runner's own "-c core.hooksPath=/dev/null" shows as the command
  // line's; only a value from a configuration file is the repository's.
  gitx::Buffer set;
  auto r = gitIn(dir, {"config", "--show-scope", "--get-all", "core.hooksPath"}, &set);
  if (!r.ok() && gitx::ExitStatus(r.err) != 1) return false;
  for (const std::string& line : base::Split(set.String(), "\n")) {
    if (!line.empty() && !line.starts_with("command\t")) return false;
  }
  // With no hooks path of its own, git looks in the common folder's hooks.
  gitx::Buffer common;
  if (!gitIn(dir, {"rev-parse", "--git-common-dir"}, &common).ok()) return false;
  std::string folder = base::TrimSpace(common.String());
  if (folder.empty()) return false;
  if (folder.front() != '/') folder = base::JoinPath(dir, folder);
  const std::string hook = base::JoinPath(base::JoinPath(folder, "hooks"), "post-index-change");
  return ::access(hook.c_str(), X_OK) != 0;
}

bool gitCheck(const std::string& dir, bool enters_submodules) {
  if (base::TrimSpace(dir).empty()) return false;
  if (!configRunsNothing(dir)) return false;
  // The reads that enter the working tree refresh the index, and git then
  // runs the repository's post-index-change hook: a program of the
  // checkout's own, which Claude Code would run once the call is approved.
  if (enters_submodules && !indexHookFree(dir)) return false;
  return !(enters_submodules && hasSubmodule(dir));
}

// A recursive grep reads every file below the folders it is given (and the
// working directory when it is given none), whatever the words name; one
// below them whose name the secret-name test flags would be shown. Links met
// on the way are not followed by grep -r, so they are not looked through.
bool recursiveGrepReachesSecret(const std::vector<std::string>& words, const std::string& root) {
  if (words.empty() || words[0] != "grep") return false;
  bool recursive = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--recursive" || (w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                               w.find('r') != std::string::npos)) {
      recursive = true;
    }
  }
  if (!recursive) return false;
  std::vector<std::string> starts;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view v = afterEquals(words[i]);
    if (v.empty() || words[i][0] == '-') continue;
    auto real = base::RealPath(base::JoinPath(root, v));
    if (real && base::IsDir(*real)) starts.push_back(*real);
  }
  if (starts.empty()) starts.push_back(root);
  // A tree too large to look through in a hook's time is not approved.
  constexpr int kMaxEntries = 20000;
  int seen = 0;
  for (const std::string& start : starts) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        start, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) return true;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || ++seen > kMaxEntries) return true;
      if (it->is_symlink(ec)) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && record::SecretPath(it->path().string())) return true;
    }
    if (ec) return true;
  }
  return false;
}

bool readsOutside(std::string_view command, const std::string& dir) {
  std::vector<std::string> words = base::Fields(command);
  if (words.empty()) return true;
  // grep -R follows every link below the folders it is given.
  if (words[0] == "grep") {
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--dereference-recursive" ||
          (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('R') != std::string::npos)) {
        return true;
      }
    }
  }
  auto root = base::RealPath(dir);
  if (!root) return true;
  if (recursiveGrepReachesSecret(words, *root)) return true;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view v = afterEquals(words[i]);
    if (v.empty()) continue;
    // A word that names nothing here reads nothing here; one that leads
    // through a link is judged by where it ends.
    auto real = base::RealPath(base::JoinPath(*root, v));
    if (!real) continue;
    if (*real != *root && !base::HasPrefix(*real, *root + "/")) return true;
    if (record::SecretPath(*real)) return true;
    // diff given folders reads the files in them, following their links.
    if (words[0] == "diff" && base::IsDir(*real)) return true;
  }
  return false;
}

Decision Decide(std::string_view tool, std::string_view input, std::string_view dir) {
  if (tool != "Bash" || input.empty()) return {};
  std::string command = commandOf(input);
  if (command.empty() || command.size() > kMaxCommand) return {};
  auto [ok, sub] = readOnlyCommand(command);
  if (!ok) return {};
  // The words say nothing of links: a project may hold one to a secret or to
  // a place outside it, which a plain read would then show.
  if (readsOutside(command, std::string(dir))) return {};
  if (!sub.empty()) {
    bool enters = sub == "status" || sub == "diff" || sub == "describe";
    if (!gitCheck(std::string(dir), enters)) return {};
  }
  return {.Allow = true, .Reason = std::string(kReadOnlyReason)};
}

}  // namespace quillmoor::review
