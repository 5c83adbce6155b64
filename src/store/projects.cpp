/*
 * Stores the recent projects, the open-project session and the project groups as three JSON files
 * in the state directory. A change of the recents reads the current list, edits it and enqueues
 * the whole result under one mutex; a background task then writes it, and until that write is done
 * Recents answers from the pending list instead of the file. Touches return without waiting, while
 * the other changes of the recents wait for the outcome. The session and the groups have no such
 * queue and are written in the caller's thread. Where both mutexes are needed, recentsMu is taken
 * before the writer's mu_.
 */
#include "store/projects.h"

#include <fmt/format.h>
#include <limits.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "base/clock.h"
#include "base/errorlog.h"
#include "base/fs.h"
#include "base/json.h"
#include "store/json_form.h"
#include "store/store.h"

namespace quillmoor::store {
namespace {

using base::Json;

constexpr std::string_view kRecentsWhat = "the list of recent projects";
constexpr std::string_view kSessionWhat = "the list of open projects";
constexpr std::string_view kGroupsWhat = "the list of multi-repo projects";
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// PATH_MAX counts the terminating zero byte, so the longest path that can be opened is one byte
// shorter.
static_assert(kMaxRootBytes == PATH_MAX - 1);

// Serialises every change of the recents, from its read to its enqueue.
std::mutex& recentsMu() {
  // Never destroyed, because the writer's task may still lock it while static objects are being
  // torn down.
  static auto* mu = new std::mutex;
  return *mu;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A root a window or an agent names: not blank, a full path, and no longer
// than one path the system can open. Every later recents list cleans and
// compares each root, so an unbounded one would slow every list for good.
base::Status checkRoot(std::string_view root, std::string_view what) {
  if (blank(root)) return base::Unexpected(base::Errorf("{}: empty path", what));
  if (root.size() > kMaxRootBytes) {
    return base::Unexpected(
        base::Errorf("{}: a path of {} bytes is longer than the {} the system allows", what,
                     root.size(), kMaxRootBytes));
  }
  // A zero byte would end the path early for the system calls, which would then open a different
  // one.
  if (root.front() != '/' || root.find('\0') != std::string_view::npos) {
    return base::Unexpected(base::Errorf("{}: {} is not a full path", what, base::Quote(root)));
  }
  return base::Ok();
}

base::Time now() { return base::Time::FromSys(clock().Now()); }

// ns may be negative. Division truncates towards zero, so the remainder has the sign of ns and one
// borrow or carry is enough: 10 s and 0 ns minus 1 ns gives nsec -1, then 9 s and 999999999 ns.
base::Time addNanos(base::Time t, int64_t ns) {
  int64_t sec = t.unix_sec + ns / kNanosPerSecond;
  int64_t nsec = int64_t{t.nsec} + ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  } else if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++sec;
  }
  t.unix_sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  return t;
}

Json encodeProject(const Project& p) {
  Json o = Json::object();
  o["root"] = p.Root;
  o["lastUsed"] = form::encodeTime(p.LastUsed);
  if (!p.Name.empty()) o["name"] = p.Name;
  if (p.Archived) o["archived"] = true;
  if (p.Order != 0) o["order"] = p.Order;
  return o;
}

// nullopt means damaged, and one bad entry is enough to reject the whole list, so that a partial
// list is not taken for the full one. A JSON null is an empty list.
std::optional<std::vector<Project>> decodeProjects(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v) return std::nullopt;
  std::vector<Project> list;
  if (v->is_null()) return list;
  if (!v->is_array()) return std::nullopt;
  for (const auto& e : *v) {
    Project p;
    bool ok = form::decodeObject(e, {{"root", form::field(p.Root)},
                                     {"lastUsed", form::field(p.LastUsed)},
                                     {"name", form::field(p.Name)},
                                     {"archived", form::field(p.Archived)},
                                     {"order", form::field(p.Order)}});
    if (!ok) return std::nullopt;
    list.push_back(std::move(p));
  }
  return list;
}

base::Result<std::string> recentsPath() {
  auto dir = Dir();
  if (!dir) return dir;
  return *dir + "/projects.json";
}

using RecentsEdit = std::function<bool(std::vector<Project>& list)>;

// Every change of the recents: edit answers whether it changed the list.
base::Status modifyRecents(bool wait, const RecentsEdit& edit) {
  std::unique_lock lock(recentsMu());
  auto path = recentsPath();
  if (!path) return base::Unexpected(path.error());
  auto list = Recents();
  if (!list) return base::Unexpected(list.error());
  if (!edit(*list)) return base::Ok();
  uint64_t gen = recentsWriter().enqueue(*path, std::move(*list));
  // Released before waiting: after a failed write the task takes this mutex before it reports the
  // result, so waiting with it held would block both for good.
  lock.unlock();
  if (wait) return recentsWriter().wait(*path, gen);
  return base::Ok();
}

// A root that the list already holds is taken as the file spells it, even
// in a form no window could name anew (a relative path written by hand):
// windows send back the roots they were shown, and one such entry must not
// keep its whole section from being ordered, named or archived.
base::Status checkListedRoot(std::string_view root) {
  // Blank and oversized roots are refused even if listed. What can be excused is a relative path
  // or a zero byte, and only when the text equals a stored root exactly; if the list cannot be
  // read, the first error stands.
  auto st = checkRoot(root, "project");
  if (st || blank(root) || root.size() > kMaxRootBytes) return st;
  if (auto list = Recents()) {
    for (const auto& p : *list) {
      if (p.Root == root) return base::Ok();
    }
  }
  return st;
}

base::Status updateProject(const std::string& root, const std::function<void(Project&)>& edit) {
  if (auto st = checkListedRoot(root); !st) return st;
  return modifyRecents(true, [&](std::vector<Project>& list) {
    for (auto& p : list) {
      if (sameRoot(p.Root, root)) {
        edit(p);
        return true;
      }
    }
    // A root not listed yet is added, so a project can be named or archived before it was ever
    // touched. The list may then exceed kMaxRecents by one until Recents caps it on the next read.
    Project p;
    p.Root = normalizeRoot(root);
    p.LastUsed = now();
    edit(p);
    list.push_back(std::move(p));
    return true;
  });
}

}  // namespace

// Placed projects (Order not 0) come first by rising Order, then the others by latest use; equal
// Orders also go by latest use. Orders 2, 0, 1 sort as 1, 2, 0.
bool projectLess(const Project& a, const Project& b) {
  if ((a.Order != 0) != (b.Order != 0)) return a.Order != 0;
  if (a.Order == b.Order) return a.LastUsed > b.LastUsed;
  return a.Order < b.Order;
}

// Keeps the most recently used entries but leaves them in the order given, so an Order does not
// protect an old project. With a limit of 3 and times 9, 7, 7, 7, 5 the threshold is 7, one entry
// is newer, and the first two of the 7s fill the places left.
std::vector<Project> capRecents(std::vector<Project> list) {
  if (list.size() <= kMaxRecents) return list;
  std::vector<base::Time> used;
  used.reserve(list.size());
  for (const auto& p : list) used.push_back(p.LastUsed);
  std::stable_sort(used.begin(), used.end(), std::greater<>());
  const base::Time threshold = used[kMaxRecents - 1];
  size_t newer = 0;
  for (const auto& p : list) newer += p.LastUsed > threshold ? 1 : 0;
  size_t equal_places = kMaxRecents - newer;
  std::vector<Project> out;
  out.reserve(kMaxRecents);
  for (auto& p : list) {
    if (p.LastUsed > threshold) {
      out.push_back(std::move(p));
    } else if (p.LastUsed == threshold && equal_places > 0) {
      --equal_places;
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<Project> arrangeRecents(std::vector<Project> list) {
  // Sorting comes first so that of two entries for one root the better placed survives, for
  // example one with an Order over a later used one without. Capping comes last, so blanks and
  // duplicates take up no places.
  std::stable_sort(list.begin(), list.end(), projectLess);
  std::vector<Project> kept;
  kept.reserve(list.size());
  // Each root is cleaned once; a hand-made file can hold thousands of long ones.
  std::unordered_set<std::string> seen;
  seen.reserve(list.size());
  for (auto& p : list) {
    if (blank(p.Root)) continue;
    if (seen.insert(normalizeRoot(p.Root)).second) kept.push_back(std::move(p));
  }
  return capRecents(std::move(kept));
}

base::Result<std::vector<Project>> Recents() {
  auto path = recentsPath();
  if (!path) return base::Unexpected(path.error());
  // A pending list is newer than the file and must win, or a change would start from a state that
  // lacks the previous one. The writer erases it only after its write has ended.
  if (auto pending = recentsWriter().pendingFor(*path)) return arrangeRecents(std::move(*pending));
  auto bytes = readState(*path);
  if (!bytes) {
    // A missing file is an empty list; other read errors are returned, so that modifyRecents does
    // not replace a file it could not read.
    if (base::IsNotExist(bytes.error())) return std::vector<Project>{};
    return base::Unexpected(base::Errorf("read projects: {}", bytes.error()));
  }
  auto list = decodeProjects(*bytes);
  if (!list) {
    quarantine(*path, kRecentsWhat, KeptDamaged);
    return std::vector<Project>{};
  }
  return arrangeRecents(std::move(*list));
}

base::Status TouchRecents(const std::vector<std::string>& roots) {
  std::vector<std::string> given;
  for (const auto& r : roots) {
    if (auto st = checkRoot(r, "recent project"); !st) return st;
  }
  for (const auto& r : roots) {
    std::string n = normalizeRoot(r);
    if (std::find(given.begin(), given.end(), n) == given.end()) given.push_back(std::move(n));
  }
  if (given.empty()) return base::Ok();
  const size_t n = given.size();
  return modifyRecents(false, [&](std::vector<Project>& list) {
    // When the list already begins with these roots in this order nothing is written, and their
    // LastUsed times stay as they are.
    if (list.size() >= n) {
      bool same_front = true;
      for (size_t i = 0; i < n && same_front; ++i) same_front = list[i].Root == given[i];
      if (same_front) return false;
    }
    base::Time newest;
    for (const auto& p : list) newest = std::max(newest, p.LastUsed);
    // The given roots must end up later than all others even if the clock was set back. With 2
    // roots and a newest time of 100 ns the base is at least 103, so they get at least 103 and
    // 102, in the order given and both above 100.
    base::Time base_time = std::max(now(), addNanos(newest, static_cast<int64_t>(n) + 1));
    std::vector<Project> next;
    next.reserve(list.size() + n);
    for (size_t i = 0; i < n; ++i) {
      Project p;
      for (const auto& old : list) {
        if (sameRoot(old.Root, given[i])) {
          // Copied, not moved: name, archive flag and Order carry over, and the loop further down
          // still compares old.Root.
          p = old;
          break;
        }
      }
      p.Root = given[i];
      p.LastUsed = addNanos(base_time, -static_cast<int64_t>(i));
      next.push_back(std::move(p));
    }
    for (auto& old : list) {
      bool touched = std::any_of(given.begin(), given.end(),
                                 [&](const std::string& g) { return sameRoot(old.Root, g); });
      if (!touched) next.push_back(std::move(old));
    }
    list = capRecents(std::move(next));
    return true;
  });
}

base::Status TouchRecent(const std::string& root) { return TouchRecents({root}); }

base::Status SetProjectName(const std::string& root, const std::string& name) {
  std::string trimmed = base::TrimSpace(name);
  return updateProject(root, [&](Project& p) { p.Name = trimmed; });
}

base::Status SetProjectArchived(const std::string& root, bool archived) {
  return updateProject(root, [&](Project& p) { p.Archived = archived; });
}

base::Status ReorderProjects(const std::vector<std::string>& roots) {
  if (roots.empty()) return base::Ok();
  for (const auto& r : roots) {
    if (auto st = checkListedRoot(r); !st) return st;
  }
  std::map<std::string, int> position;
  for (size_t i = 0; i < roots.size(); ++i) {
    // Positions start at 1 because Order 0 means not placed. For a root given twice the last
    // position counts: a, b, a gives a 3 and b 2. Listed projects not named here keep their Order,
    // and unlisted roots are not added.
    position[normalizeRoot(roots[i])] = static_cast<int>(i) + 1;
  }
  return modifyRecents(true, [&](std::vector<Project>& list) {
    bool changed = false;
    for (auto& p : list) {
      auto it = position.find(normalizeRoot(p.Root));
      if (it == position.end() || p.Order == it->second) continue;
      p.Order = it->second;
      changed = true;
    }
    return changed;
  });
}

base::Status ForgetRecent(const std::string& root) {
  return modifyRecents(true, [&](std::vector<Project>& list) {
    auto before = list.size();
    std::erase_if(list, [&](const Project& p) { return sameRoot(p.Root, root); });
    return list.size() != before;
  });
}

std::string MetaKey(const std::string& root) { return normalizeRoot(root); }

base::Result<std::map<std::string, ProjectMeta>> AllProjectMeta() {
  auto list = Recents();
  if (!list) return base::Unexpected(list.error());
  std::map<std::string, ProjectMeta> out;
  for (const auto& p : *list) {
    // Projects with nothing but defaults are left out, so a missing key means no name, not
    // archived and not placed.
    if (p.Name.empty() && !p.Archived && p.Order == 0) continue;
    out[MetaKey(p.Root)] = ProjectMeta{p.Name, p.Archived, p.Order};
  }
  return out;
}

void FlushRecents() { recentsWriter().flush(); }

base::Status writeRecentsFile(const std::string& path, const std::vector<Project>& list) {
  Json a = Json::array();
  for (const auto& p : list) a.push_back(encodeProject(p));
  std::string bytes = base::Marshal(a);
  if (auto kept = keepUnread(path, kRecentsWhat); !kept) {
    return base::Unexpected(base::Errorf("write projects: {}", kept.error()));
  }
  if (auto w = writeAtomic(path, bytes); !w) {
    return base::Unexpected(base::Errorf("write projects: {}", w.error()));
  }
  return base::Ok();
}

// --- The writer -------------------------------------------------------------

namespace {

// Appends a failed write of the recents to error.log beside the file.
void logFailure(const std::string& path, const base::Error& err) {
  (void)base::AppendErrorLog(base::JoinPath(base::DirName(path), "error.log"),
                             fmt::format("recent projects: {}", err));
}

}  // namespace

// The process's writer is never destroyed, so a change made while static
// objects are torn down still finds it; what it holds is written at exit by
// the flusher below, made right after it (and so destroyed after every static
// made later).
RecentsWriter& recentsWriter() {
  static auto* writer = new RecentsWriter;
  struct ExitFlush {
    ~ExitFlush() { writer->close(); }
  };
  static ExitFlush flush_at_exit;
  return *writer;
}

RecentsWriter::~RecentsWriter() { close(); }

void RecentsWriter::close() {
  // The task stops by itself once nothing is pending; waiting for that writes
  // every pending list instead of dropping it.
  std::unique_lock lock(mu_);
  if (task_.get_id() == std::this_thread::get_id()) return;  // the task cannot wait for itself
  cv_.wait(lock, [&] { return !running_; });
  // The task cleared running_ under the mutex and has only its return left.
  if (!task_.joinable()) return;
  // Moving the task out under the mutex leaves one caller to join it; a second close then finds
  // nothing joinable. The join itself happens unlocked.
  std::jthread done = std::move(task_);
  lock.unlock();
  done.join();
}

uint64_t RecentsWriter::enqueue(const std::string& path, std::vector<Project> list) {
  std::lock_guard lock(mu_);
  // A newer list replaces one not yet written, since each list is complete. Generations start at 1
  // and tell waiters which write covers them: if 2 and 3 arrive while 1 is being written, the next
  // write is 3 and settles 2 as well.
  pending_[path] = std::move(list);
  uint64_t gen = ++gen_[path];
  if (!running_) {
    running_ = true;
    // The previous task has cleared running_ under this mutex and only has
    // its return left, so joining it here cannot wait on us.
    if (task_.joinable()) task_.join();
    task_ = std::jthread([this] { run(); });
  }
  return gen;
}

void RecentsWriter::run() {
  for (;;) {
    std::string path;
    std::vector<Project> list;
    uint64_t g = 0;
    {
      std::lock_guard lock(mu_);
      bool found = false;
      for (const auto& [p, l] : pending_) {
        if (written_[p] < gen_[p]) {
          path = p;
          // Copied, so the list stays in pending_ during the write and readers still see it while
          // the file lags behind.
          list = l;
          g = gen_[p];
          found = true;
          break;
        }
      }
      // Finding nothing and clearing running_ happen under one lock, so an enqueue is either seen
      // by this loop or starts a new task.
      if (!found) {
        running_ = false;
        cv_.notify_all();
        return;
      }
    }
    base::Status st = writeRecentsFile(path, list);
    // Touches do not wait for their write, so a failure would go unseen.
    if (!st) logFailure(path, st.error());
    // After a failure the pending list is dropped; holding the recents mutex
    // means a change that started from the failed list has either been
    // enqueued already (and fails with it) or starts from the file again.
    std::unique_lock<std::mutex> recents_lock;
    if (!st) recents_lock = std::unique_lock(recentsMu());
    std::lock_guard lock(mu_);
    if (!st) {
      // If 4 fails while 5 is waiting, g becomes 5, and the waiters of both get the error.
      g = gen_[path];
      pending_.erase(path);
    } else if (gen_[path] == g) {
      // Erased only if no newer list arrived during the write; otherwise the entry stays and the
      // next round writes it.
      pending_.erase(path);
    }
    written_[path] = g;
    auto& results = results_[path];
    results.push_back(Result{g, st ? base::Error() : st.error()});
    while (results.size() > kMaxResults) {
      // Remembers the highest generation whose outcome has been discarded, so that wait does not
      // credit it with a later write's result.
      trimmed_[path] = results.front().upTo;
      results.pop_front();
    }
    cv_.notify_all();
  }
}

base::Status RecentsWriter::wait(const std::string& path, uint64_t gen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return written_[path] >= gen; });
  if (trimmed_[path] < gen) {
    // Results are in rising order, so the first one reaching gen is the write that covered it:
    // with 3 and 5 kept, generation 4 gets the result of 5. Generations up to trimmed_ have no
    // result left, which is an error even if the write went well.
    for (const auto& r : results_[path]) {
      if (r.upTo < gen) continue;
      if (r.err) return base::Unexpected(r.err);
      return base::Ok();
    }
  }
  return base::Unexpected(
      base::Error::New("how the change to the recent projects was written is no longer known"));
}

void RecentsWriter::flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_.empty() || !running_; });
}

std::optional<std::vector<Project>> RecentsWriter::pendingFor(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(path);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

// --- Open projects --------------------------------------------------------------

Session tidySession(const Session& s) {
  // Applied both when loading and when saving. Roots are normalized and listed once, an Active
  // that is not open is cleared, and Away keeps only positive counts of open projects, under the
  // spelling used in Open.
  Session out;
  if (!blank(s.Active)) out.Active = normalizeRoot(s.Active);
  for (const auto& r : s.Open) {
    if (blank(r)) continue;
    std::string n = normalizeRoot(r);
    if (std::find(out.Open.begin(), out.Open.end(), n) == out.Open.end()) {
      out.Open.push_back(std::move(n));
    }
  }
  if (std::find(out.Open.begin(), out.Open.end(), out.Active) == out.Open.end()) {
    out.Active.clear();
  }
  for (const auto& [root, count] : s.Away) {
    if (count <= 0) continue;
    for (const auto& open : out.Open) {
      if (sameRoot(open, root)) {
        out.Away[open] = count;
        break;
      }
    }
  }
  return out;
}

namespace {

std::optional<Session> decodeSession(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v) return std::nullopt;
  Session s;
  bool ok = form::decodeObject(
      *v, {{"open", form::field(s.Open)},
           {"active", form::field(s.Active)},
           {"away", form::fieldWith([&s](const Json& val) {
              return form::decodeMap(
                  val, s.Away, [](const Json& e, int& out) { return form::decodeInt(e, out); });
            })}});
  if (!ok) return std::nullopt;
  return s;
}

std::string encodeSession(const Session& s) {
  Json o = Json::object();
  o["open"] = form::encodeStrings(s.Open);
  o["active"] = s.Active;
  if (!s.Away.empty()) {
    Json away = Json::object();
    for (const auto& [root, count] : s.Away) away[root] = count;
    o["away"] = std::move(away);
  }
  return base::Marshal(o);
}

}  // namespace

base::Result<std::optional<Session>> LoadSession() {
  auto dir = Dir();
  if (!dir) return base::Unexpected(dir.error());
  std::string path = *dir + "/session.json";
  auto bytes = readState(path);
  // Called before any return, so a good read and a failed one both reach noteRead.
  noteRead(path, bytes ? base::Error() : bytes.error());
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::optional<Session>();
    return base::Unexpected(base::Errorf("read session: {}", bytes.error()));
  }
  auto s = decodeSession(*bytes);
  if (!s) {
    quarantine(path, kSessionWhat, KeptDamaged);
    return std::optional<Session>();
  }
  return std::optional<Session>(tidySession(*s));
}

base::Status SaveSession(const Session& s) {
  auto dir = Dir();
  if (!dir) return base::Unexpected(dir.error());
  std::string path = *dir + "/session.json";
  std::string bytes = encodeSession(tidySession(s));
  if (auto kept = keepUnread(path, kSessionWhat); !kept) {
    return base::Unexpected(base::Errorf("write session: {}", kept.error()));
  }
  if (auto w = writeAtomic(path, bytes); !w) {
    return base::Unexpected(base::Errorf("write session: {}", w.error()));
  }
  return base::Ok();
}

std::string Landing(const std::optional<Session>& s) {
  if (!s) return "";
  // Active is tried first, then the open projects in order, so a folder that no longer exists
  // falls through to the next one; with none left the answer is empty.
  std::vector<std::string> candidates{s->Active};
  candidates.insert(candidates.end(), s->Open.begin(), s->Open.end());
  for (const auto& c : candidates) {
    if (!c.empty() && base::IsDir(c)) return c;
  }
  return "";
}

// --- Groups -----------------------------------------------------------------

namespace {

std::optional<std::vector<ProjectGroup>> decodeGroups(std::string_view bytes) {
  auto v = base::Parse(bytes);
  if (!v) return std::nullopt;
  std::vector<ProjectGroup> list;
  if (v->is_null()) return list;
  if (!v->is_array()) return std::nullopt;
  for (const auto& e : *v) {
    ProjectGroup g;
    bool ok = form::decodeObject(e, {{"id", form::field(g.ID)},
                                     {"name", form::field(g.Name)},
                                     {"roots", form::field(g.Roots)},
                                     {"primary", form::field(g.Primary)}});
    if (!ok) return std::nullopt;
    list.push_back(std::move(g));
  }
  return list;
}

}  // namespace

base::Result<std::vector<ProjectGroup>> LoadGroups() {
  auto dir = Dir();
  if (!dir) return base::Unexpected(dir.error());
  std::string path = *dir + "/groups.json";
  auto bytes = readState(path);
  noteRead(path, bytes ? base::Error() : bytes.error());
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return std::vector<ProjectGroup>{};
    return base::Unexpected(base::Errorf("read groups: {}", bytes.error()));
  }
  auto groups = decodeGroups(*bytes);
  if (!groups) {
    quarantine(path, kGroupsWhat, KeptDamaged);
    return std::vector<ProjectGroup>{};
  }
  // Entries without an id or without roots are dropped on reading, not treated as damage; this
  // function leaves them in the file.
  std::erase_if(*groups, [](const ProjectGroup& g) { return blank(g.ID) || g.Roots.empty(); });
  return std::move(*groups);
}

// The given list replaces the whole file, so callers must pass every group, not just the changed
// one.
base::Status SaveGroups(const std::vector<ProjectGroup>& groups) {
  auto dir = Dir();
  if (!dir) return base::Unexpected(dir.error());
  std::string path = *dir + "/groups.json";
  Json a = Json::array();
  for (const auto& g : groups) {
    Json o = Json::object();
    o["id"] = g.ID;
    if (!g.Name.empty()) o["name"] = g.Name;
    o["roots"] = form::encodeStrings(g.Roots);
    o["primary"] = g.Primary;
    a.push_back(std::move(o));
  }
  std::string bytes = base::Marshal(a);
  if (auto kept = keepUnread(path, kGroupsWhat); !kept) {
    return base::Unexpected(base::Errorf("write groups: {}", kept.error()));
  }
  if (auto w = writeAtomic(path, bytes); !w) {
    return base::Unexpected(base::Errorf("write groups: {}", w.error()));
  }
  return base::Ok();
}

}  // namespace quillmoor::store
