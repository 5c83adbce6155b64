/*
 * Answers whether Claude Code's configuration records a folder, or one that stands for it, as
 * accepted in its trust dialog. IsTrusted loads the configuration, makes the folder absolute, has
 * staysLocal follow its links, and then looks up the repository's main root before the folder and
 * its parents. The git helpers serve to lead a linked worktree back to its main repository;
 * whenever a step of that fails, the root they were given is kept. A configuration that cannot be
 * read counts as no trust.
 */
#include "session/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "base/text.h"
#include "base/utf8.h"

namespace quillmoor::session {

namespace {

constexpr size_t kPointerMax = 4096;
// Claude Code's own configuration grows with every project it knew; more than
// this is not that file.
constexpr int64_t kClaudeConfigMax = 64 << 20;
// A path that still meets a link in this pass is refused.
constexpr int kMaxLinkPasses = 40;

bool isAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Components of a path, empty ones dropped.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  for (auto& c : base::Split(p, "/")) {
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

// Only a boolean true counts: a missing entry, an entry that is no object, or a flag stored as 1
// or "true" is a no.
bool accepted(const base::Json& projects, const std::string& key) {
  auto it = projects.find(key);
  if (it == projects.end() || !it->is_object()) return false;
  auto v = it->find("hasTrustDialogAccepted");
  return v != it->end() && v->is_boolean() && v->get<bool>();
}

bool exists(const std::string& path) { return base::Stat(path).has_value(); }

std::string parentOf(const std::string& dir) { return base::DirName(dir); }

}  // namespace

// Works on the text alone and touches no file. Leading slashes are skipped and case is ignored, so
// "/net/x" and "//Network/x" match, while "/network2", "/" and relative paths do not.
bool networkPath(std::string_view path) {
  if (!isAbs(path)) return false;
  size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return false;
  size_t end = path.find('/', start);
  std::string_view first = path.substr(start, end == std::string_view::npos ? end : end - start);
  return base::utf8::EqualFold(first, "net") || base::utf8::EqualFold(first, "network");
}

// Walks the path from the top and swaps the first link it meets for its target. With "/a/link"
// pointing to "../c", "/a/link/b" becomes "/c/b". The walk then starts over, so links inside the
// target are met too and the new path is tested by networkPath again.
bool staysLocal(const std::string& path) {
  std::string cur = path;
  for (int pass = 0; pass < kMaxLinkPasses; ++pass) {
    if (!isAbs(cur) || networkPath(cur)) return false;
    cur = base::CleanPath(cur);
    auto comps = components(cur);
    std::string prefix;
    bool relinked = false;
    for (size_t i = 0; i < comps.size(); ++i) {
      prefix += "/" + comps[i];
      auto st = base::Lstat(prefix);
      if (!st) return true;  // nothing further to follow
      if (!S_ISLNK(st->st_mode)) continue;
      auto target = base::Readlink(prefix);
      if (!target || target->empty() || networkPath(*target)) return false;
      // A relative target counts from the folder that holds the link, not from the working
      // directory.
      std::string next = isAbs(*target) ? *target : base::JoinPath(base::DirName(prefix), *target);
      for (size_t j = i + 1; j < comps.size(); ++j) next += "/" + comps[j];
      cur = base::CleanPath(next);
      relinked = true;
      break;
    }
    if (!relinked) return true;
  }
  // Each pass replaces one link, so 39 links are still resolved by the 40th pass. Forty links, or
  // two that point at each other, end here.
  return false;
}

std::optional<std::string> readPointer(const std::string& path) {
  if (!staysLocal(path)) return std::nullopt;
  // A link swapped in after the folder was looked at is not followed either.
  auto text = base::ReadRegularFile(path, {.maxBytes = static_cast<int64_t>(kPointerMax),
                                           .within = std::chrono::seconds(5),
                                           .link = base::FinalLink::kRefuse});
  if (!text) return std::nullopt;
  return base::TrimSpace(*text);
}

std::optional<std::string> pointerTarget(const std::string& base, std::string_view text) {
  if (text.empty() || networkPath(text)) return std::nullopt;
  std::string p = isAbs(text) ? std::string(text) : base::JoinPath(base, text);
  p = base::CleanPath(p);
  // The second test is needed because joining can change where the text leads: "../../net/x" taken
  // from "/a/b" is "/net/x".
  if (networkPath(p)) return std::nullopt;
  return p;
}

// The nearest ".git" wins, be it a folder or a file, so a repository nested in another has its own
// root. At "/" the parent equals the folder itself, which ends the loop with "".
std::string repoRoot(const std::string& abs) {
  std::string dir = base::CleanPath(abs);
  for (;;) {
    if (exists(base::JoinPath(dir, ".git"))) return dir;
    std::string up = parentOf(dir);
    if (up == dir) return "";
    dir = up;
  }
}

// For a worktree "/w/feat" whose .git file names "/r/.git/worktrees/feat", the commondir text
// "../.." leads to "/r/.git", and the result is "/r".
std::string canonicalRoot(const std::string& root) {
  auto ptr = readPointer(base::JoinPath(root, ".git"));
  if (!ptr || !base::HasPrefix(*ptr, "gitdir:")) return root;
  auto gitDir = pointerTarget(root, base::TrimSpace(ptr->substr(7)));
  if (!gitDir) return root;
  auto commonText = readPointer(base::JoinPath(*gitDir, "commondir"));
  if (!commonText) return root;
  auto common = pointerTarget(*gitDir, *commonText);
  if (!common) return root;
  // The git folder must sit directly in the worktrees folder of the common one it names.
  if (base::DirName(*gitDir) != base::JoinPath(*common, "worktrees")) return root;
  auto backText = readPointer(base::JoinPath(*gitDir, "gitdir"));
  if (!backText) return root;
  auto back = pointerTarget(*gitDir, *backText);
  // The link has to hold both ways: the git folder must name this root's .git in return. Without
  // this, a .git file pointing at some other repository would be enough to take on that
  // repository's root.
  if (!back || *back != base::CleanPath(base::JoinPath(root, ".git"))) return root;
  if (base::BaseName(*common) == ".git") return base::DirName(*common);
  // A common folder not called ".git", such as a bare "/srv/app.git", is itself the root, provided
  // it has no ".git" inside.
  if (staysLocal(*common) && !base::Lstat(base::JoinPath(*common, ".git"))) return *common;
  return root;
}

// Keys are matched as exact text, so the folder is cleaned first: "/w/app/" is looked up as
// "/w/app".
std::vector<std::string> trustKeys(const std::string& folder) { return {base::CleanPath(folder)}; }

std::string configPath() {
  std::string dir = base::Getenv("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return base::JoinPath(dir, ".claude.json");
  auto home = base::HomeDir();
  if (!home || home->empty()) return "";
  return base::JoinPath(*home, ".claude.json");
}

base::Result<base::Json> readClaudeConfig() {
  std::string path = configPath();
  if (path.empty()) {
    return base::Unexpected(base::Error::New("cannot locate the Claude Code configuration"));
  }
  auto data = base::ReadRegularFile(path, {.maxBytes = kClaudeConfigMax,
                                           .within = std::chrono::seconds(10),
                                           .link = base::FinalLink::kFollow});
  if (!data) {
    // No file yet is an ordinary state and reads as an empty configuration, as a JSON null does
    // below; other failures are returned as errors.
    if (base::IsNotExist(data.error())) return base::Json::object();
    return base::Unexpected(base::Errorf("read Claude configuration: {}", data.error()));
  }
  auto v = base::Parse(*data);
  if (!v) {
    return base::Unexpected(
        base::Errorf("the Claude configuration could not be read: {}", v.error()));
  }
  if (v->is_null()) return base::Json::object();
  if (!v->is_object()) {
    return base::Unexpected(
        base::Error::New("the Claude configuration could not be read: it is not a JSON object"));
  }
  return std::move(*v);
}

bool IsTrusted(const std::string& folder) {
  if (folder.empty() || networkPath(folder)) return false;
  auto cfg = readClaudeConfig();
  if (!cfg) return false;
  auto pit = cfg->find("projects");
  if (pit == cfg->end() || !pit->is_object()) return false;
  const base::Json& projects = *pit;

  std::string abs = folder;
  if (!isAbs(abs)) {
    char buf[4096];
    // A relative folder depends on the process's working directory at the time of the call. The
    // call also fails when that path does not fit the buffer, and the answer is then no.
    if (::getcwd(buf, sizeof buf) == nullptr) return false;
    abs = base::JoinPath(buf, abs);
  }
  abs = base::CleanPath(abs);
  if (!staysLocal(abs)) return false;

  std::string root = repoRoot(abs);
  if (!root.empty()) {
    // The main root is asked first because a worktree may lie outside it, where the walk up below
    // would not pass it.
    for (const auto& key : trustKeys(canonicalRoot(root))) {
      if (accepted(projects, key)) return true;
    }
  }
  for (std::string dir = abs;;) {
    for (const auto& key : trustKeys(dir)) {
      if (accepted(projects, key)) return true;
    }
    // The test follows the lookup, so the root itself is still asked. For "/r/a/b" in repository
    // "/r", the walk asks "/r/a/b", "/r/a" and "/r", and an entry for "/" does not reach in.
    // Outside a repository it goes on up to "/".
    if (!root.empty() && dir == root) break;
    std::string up = parentOf(dir);
    if (up == dir) break;
    dir = up;
  }
  return false;
}

bool TrustedFor(const std::string& folder, const agent::Spec& spec) {
  // An agent without this capability has no trust question to answer, so the configuration is not
  // even read.
  if (!spec.Caps.Trust) return true;
  return IsTrusted(folder);
}

}  // namespace quillmoor::session
