/*
 * Turns the events of a followed conversation into recording files, and finds or vets the paths of
 * such files. Sync drains the follower once into a Manager; Export runs one Sync through a private
 * Manager in export mode and then finishes or discards the result. Export itself only refuses a
 * target that exists: the rules on where a chosen file may lie are in CheckExportPath, which the
 * caller runs separately. Path checks compare absolute forms with links resolved, since the
 * comparison itself is plain text.
 */
#include "record/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/spec.h"
#include "base/fs.h"
#include "base/text.h"
#include "session/transcript/transcript.h"

namespace quillmoor::record {

namespace tr = session::transcript;

const base::Error kErrNothingToExport =
    base::NewSentinel("the conversation has nothing in it to export");

namespace {

std::string absPath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return base::CleanPath(p);
  char buf[4096];
  // When getcwd fails, as it does for a folder name too long for buf, the result stays relative.
  if (getcwd(buf, sizeof buf) == nullptr) return base::CleanPath(p);
  return base::CleanPath(base::JoinPath(buf, p));
}

// The longest existing leading part of the path with its links resolved, the
// missing rest joined back on unchanged.
std::string resolveExisting(const std::string& path) {
  // If only "/link" exists and points to "/data", "/link/new/x" is cut to "/link" with rest
  // "new/x", and the result is "/data/new/x".
  std::string head = path, rest;
  while (true) {
    if (auto r = base::RealPath(head)) return rest.empty() ? *r : base::JoinPath(*r, rest);
    std::string parent = base::DirName(head);
    if (parent == head) return path;
    std::string last = base::BaseName(head);
    rest = rest.empty() ? last : base::JoinPath(last, rest);
    head = parent;
  }
}

bool withinFolder(const std::string& path, const std::string& folder) {
  std::string f = absPath(folder), p = absPath(path);
  // Adding a slash to "/" would give the prefix "//" and match nothing. For other folders that
  // slash keeps "/a/bc" out of "/a/b".
  if (f == "/") return true;
  return p == f || base::HasPrefix(p, f + "/");
}

}  // namespace

std::pair<SyncResult, base::Status> Sync(Manager& m, const std::function<Meta()>& meta,
                                         tr::Follower& f) {
  SyncResult res;
  bool fetched = false;
  Meta held;
  auto [stats, err] = f.Poll([&](const tr::ExportEvent& ev) -> base::Status {
    if (res.Events == 0) res.First = ev.Time;
    // fetched is tested first, so the manager is not asked about the empty held before meta() has
    // filled it.
    if (!fetched || !m.Active(held.Conversation)) {
      held = meta();
      fetched = true;
    }
    res.Last = ev.Time;
    // Counted before Write, so an event whose write fails is in the totals too.
    ++res.Events;
    if (ev.Kind == tr::ExportKind::ExportPrompt) ++res.Prompts;
    if (ev.Kind == tr::ExportKind::ExportAssistant) ++res.Messages;
    if (ev.Kind == tr::ExportKind::ExportToolCall) ++res.ToolCalls;
    return m.Write(held, ev);
  });
  res.Skipped = stats.Skipped;
  // err is a status that is true on success, so this is the failure branch.
  if (!err) {
    if (base::Is(err.error(), kErrFull)) {
      res.Full = true;
      return {res, base::Ok()};
    }
    return {res, err};
  }
  return {res, base::Ok()};
}

Meta MetaFor(const tr::Exporter& ex, const std::string& conversation, const agent::Spec& spec) {
  Meta m;
  m.ProjectRoot = ex.Cwd(spec, conversation);
  m.Project = m.ProjectRoot.empty() ? "" : base::BaseName(m.ProjectRoot);
  m.Agent = spec.ID;
  m.Conversation = conversation;
  return m;
}

std::pair<ExportResult, base::Status> Export(const DirGetter& dir, const Meta& meta,
                                             tr::Follower& f, const std::string& target,
                                             int64_t maxBytes, TextScrub scrub) {
  // Lstat does not follow links, so a dangling link at target counts as existing too.
  if (!target.empty() && base::Lstat(target))
    return {{}, base::Unexpected(base::Errorf(
                    "{} already exists; choose a file that does not, so nothing is written over",
                    target))};
  Manager m(dir);
  m.SetMaxFileBytes(maxBytes > 0 ? maxBytes : kDefaultMaxBytes);
  m.SetExportMode(true, target);
  m.SetScrub(std::move(scrub));
  auto [pass, err] = Sync(m, [&] { return meta; }, f);
  // Reaching the cap does not end up here: Sync reports it as Full with an ok status, so a capped
  // export goes on to Finish.
  if (!err) {
    m.Discard(meta);
    return {{}, err};
  }
  if (pass.Events == 0) return {{}, base::Unexpected(kErrNothingToExport)};
  ExportResult res;
  static_cast<SyncResult&>(res) = pass;
  res.Path = m.Path(meta.Conversation);
  res.Lines = m.seqOf(meta.Conversation) + 1;
  bool replacing = m.replacing(meta.Conversation);
  if (auto fin = m.Finish(meta); !fin) {
    // Keeping the earlier export is a success for the caller: Kept is set and Replaced stays
    // false.
    if (base::Is(fin.error(), kErrKeptEarlier)) {
      res.Kept = true;
      return {res, base::Ok()};
    }
    return {res, fin};
  }
  res.Replaced = replacing;
  return {res, base::Ok()};
}

base::Status CheckExportPath(const std::string& path, const std::string& project) {
  std::string resolved = resolveExisting(absPath(path));
  if (!project.empty() && withinFolder(resolved, resolveExisting(absPath(project))))
    return base::Unexpected(base::Errorf(
        "{} is inside the project; a transcript can hold secrets, so it is never written there. "
        "Choose a path outside it",
        path));
  std::string dir = base::DirName(resolved);
  while (true) {
    // Any kind of entry counts, because in a linked worktree .git is a file, not a folder. The
    // climb checks each parent up to and including the root.
    if (base::Lstat(base::JoinPath(dir, ".git")))
      return base::Unexpected(base::Errorf(
          "{} is inside the git repository at {}; a transcript can hold secrets, so it is never "
          "written there. Choose a path outside it",
          path, dir));
    std::string parent = base::DirName(dir);
    if (parent == dir) return base::Ok();
    dir = parent;
  }
}

base::Result<std::string> FindExport(const DirGetter& dir, const Meta& meta) {
  auto root = Root(dir);
  if (!root) return root;
  std::string folder =
      base::JoinPath(base::JoinPath(*root, Folder(meta.Project, meta.ProjectRoot)), "exports");
  auto names = base::ReadDirNames(folder);
  if (!names) {
    // A missing folder means nothing was exported yet, which is an empty result, not an error.
    if (base::IsNotExist(names.error())) return std::string();
    return base::Unexpected(names.error());
  }
  std::string suffix = "-" + shortConversation(meta.Conversation) + ".jsonl";
  std::string best;
  struct timespec bestTime {};
  for (const auto& name : *names) {
    if (!base::HasSuffix(name, suffix)) continue;
    std::string p = base::JoinPath(folder, name);
    auto st = base::Lstat(p);
    if (!st || !S_ISREG(st->st_mode)) continue;
    auto t = st->st_mtim;
    // The newest modification time wins, with nanoseconds deciding within the same second; on an
    // exact tie the first one listed stays.
    if (best.empty() || t.tv_sec > bestTime.tv_sec ||
        (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec)) {
      best = p;
      bestTime = t;
    }
  }
  return best;
}

base::Result<std::string> InRecordings(const DirGetter& dir, const std::string& path) {
  auto root = Root(dir);
  if (!root) return root;
  // The root is resolved as well: if it were reached through a link, a resolved file path would
  // not start with its unresolved name.
  auto realRoot = base::RealPath(*root);
  if (!realRoot) return realRoot;
  auto real = base::RealPath(path);
  if (!real) return real;
  auto st = base::Lstat(*real);
  if (!st) return base::Unexpected(st.error());
  if (!S_ISREG(st->st_mode))
    return base::Unexpected(base::Errorf("{} is not a regular file", path));
  if (!withinFolder(*real, *realRoot))
    return base::Unexpected(base::Errorf("{} is not inside the recordings folder", path));
  // Hands back the resolved path, the one the checks were made on, rather than the caller's
  // spelling.
  return real;
}

}  // namespace quillmoor::record
