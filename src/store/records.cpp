/*
 * Stores two maps as JSON files in the state folder: processes by key, and the git hooks and
 * settings accepted for each project root. A change reads the whole file, alters one entry and
 * writes the whole map back, with the file's mutex held throughout. A damaged process file simply
 * counts as empty, while a damaged git file is first set aside through quarantine. Other read
 * errors end the change before anything is written, so entries that could not be read are not
 * overwritten.
 */
#include "store/records.h"

#include <mutex>

#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "store/json_form.h"
#include "store/store.h"

namespace quillmoor::store {
namespace {

using base::Json;
using WorktreeProcs = std::map<std::string, WorktreeProc>;
using GitSeenMap = std::map<std::string, GitSeen>;

// Names the content of the git file in error texts and in the calls that set the file aside.
constexpr std::string_view kGitWhat = "which git hooks and settings you have accepted";

// Each file's read-change-write runs under its own mutex, so concurrent
// changes from pane starts and ends never lose one another.
std::mutex& worktreeMu() {
  // Never freed, so the mutex stays usable for a thread that still runs while the process destroys
  // its statics.
  static auto* mu = new std::mutex;
  return *mu;
}

std::mutex& gitSeenMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

base::Result<std::string> worktreeProcsPath() {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/worktree-procs.json";
}

// The caller holds worktreeMu(). A missing file is an empty map, but any other read error is
// passed on, since taking it for empty would let the next save drop the stored entries.
base::Result<WorktreeProcs> loadWorktreeProcsLocked() {
  auto path = worktreeProcsPath();
  if (!path) return base::Unexpected(path.error());
  auto bytes = readState(*path);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return WorktreeProcs{};
    return base::Unexpected(bytes.error());
  }
  // A damaged file counts as empty; the next track writes over it.
  auto v = base::Parse(*bytes);
  if (!v) return WorktreeProcs{};
  WorktreeProcs procs;
  bool ok = form::decodeMap(*v, procs, [](const Json& e, WorktreeProc& p) {
    return form::decodeObject(e, {{"pid", form::field(p.PID)},
                                  {"started", form::field(p.Started)},
                                  {"path", form::field(p.Path)}});
  });
  // Answers a fresh map, so entries decoded before the bad one are not passed on as if they were
  // the whole.
  if (!ok) return WorktreeProcs{};
  return procs;
}

// The caller holds worktreeMu(). An empty map removes the file, which the loader reads back as
// empty; a file that is already gone counts as success.
base::Status saveWorktreeProcsLocked(const WorktreeProcs& procs) {
  auto path = worktreeProcsPath();
  if (!path) return base::Unexpected(path.error());
  if (procs.empty()) {
    auto removed = base::Remove(*path);
    if (!removed && !base::IsNotExist(removed.error())) return removed;
    return base::Ok();
  }
  Json o = Json::object();
  for (const auto& [key, p] : procs) {
    // These keys must match the ones the loader decodes.
    o[key] = Json{{"pid", p.PID}, {"started", form::encodeTime(p.Started)}, {"path", p.Path}};
  }
  return writeAtomic(*path, base::Marshal(o));
}

base::Result<std::string> gitSeenPath() {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/git-programs.json";
}

// The caller holds gitSeenMu(). noteRead is told how the read went, with an empty error for
// success.
base::Result<GitSeenMap> readGitSeen() {
  auto path = gitSeenPath();
  if (!path) return base::Unexpected(path.error());
  auto bytes = readState(*path);
  noteRead(*path, bytes ? base::Error() : bytes.error());
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return GitSeenMap{};
    return base::Unexpected(base::Errorf("read {}: {}", kGitWhat, bytes.error()));
  }
  auto v = base::Parse(*bytes);
  GitSeenMap seen;
  // A file holding just null parses but counts as damaged, like one of the wrong shape.
  bool ok = v && !v->is_null() && form::decodeMap(*v, seen, [](const Json& e, GitSeen& g) {
              return form::decodeObject(
                  e, {{"ids", form::field(g.IDs)}, {"accepted", form::field(g.Accepted)}});
            });
  if (!ok) {
    // Has to come before the empty answer, because SaveGitSeen goes on to write a new map to the
    // same path.
    quarantine(*path, kGitWhat, KeptDamaged);
    return GitSeenMap{};
  }
  return seen;
}

// Rounds to the nearest second with halves going up: 10.5 s becomes 11 and 10.4 s becomes 10.
base::Time nowRoundedUTC() {
  auto now = base::Time::FromSysUTC(clock().Now());
  if (now.nsec >= 500'000'000) ++now.unix_sec;
  now.nsec = 0;
  return now;
}

}  // namespace

// An entry already stored under key is replaced.
base::Status TrackWorktreeProc(const std::string& key, int64_t pid, const base::Time& started,
                               const std::string& path) {
  std::lock_guard lock(worktreeMu());
  auto procs = loadWorktreeProcsLocked();
  if (!procs) return base::Unexpected(procs.error());
  (*procs)[key] = WorktreeProc{pid, started, path};
  return saveWorktreeProcsLocked(*procs);
}

base::Status UntrackWorktreeProc(const std::string& key) {
  std::lock_guard lock(worktreeMu());
  auto procs = loadWorktreeProcsLocked();
  if (!procs) return base::Unexpected(procs.error());
  // An unknown key is a success and leaves the file untouched.
  if (procs->erase(key) == 0) return base::Ok();
  return saveWorktreeProcsLocked(*procs);
}

base::Result<std::map<std::string, WorktreeProc>> LoadWorktreeProcs() {
  std::lock_guard lock(worktreeMu());
  return loadWorktreeProcsLocked();
}

base::Result<std::optional<GitSeen>> LoadGitSeen(const std::string& root) {
  std::lock_guard lock(gitSeenMu());
  auto seen = readGitSeen();
  if (!seen) return base::Unexpected(seen.error());
  auto it = seen->find(normalizeRoot(root));
  // No entry differs from an entry with an empty list of ids, which is answered as a value.
  if (it == seen->end()) return std::optional<GitSeen>();
  return std::optional<GitSeen>(it->second);
}

// Replaces what was accepted for root instead of adding to it, so ids must be the full list. Both
// this and LoadGitSeen look roots up through normalizeRoot, so their keys agree.
base::Status SaveGitSeen(const std::string& root, const std::vector<std::string>& ids) {
  std::lock_guard lock(gitSeenMu());
  auto seen = readGitSeen();
  if (!seen) return base::Unexpected(seen.error());
  (*seen)[normalizeRoot(root)] = GitSeen{ids, nowRoundedUTC()};
  auto path = gitSeenPath();
  if (!path) return base::Unexpected(path.error());
  Json o = Json::object();
  for (const auto& [r, g] : *seen) {
    o[r] = Json{{"ids", form::encodeStrings(g.IDs)}, {"accepted", form::encodeTime(g.Accepted)}};
  }
  // Must precede the write, which replaces the file; if it fails, nothing is written.
  if (auto kept = keepUnread(*path, kGitWhat); !kept) {
    return base::Unexpected(base::Errorf("write {}: {}", kGitWhat, kept.error()));
  }
  if (auto w = writeAtomic(*path, base::Marshal(o)); !w) {
    return base::Unexpected(base::Errorf("write {}: {}", kGitWhat, w.error()));
  }
  return base::Ok();
}

}  // namespace quillmoor::store
