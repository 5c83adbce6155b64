// Open projects: opening, selecting and closing them, which tabs are on show,
// and the rail's summary of every project.

#include "store/projects.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/errorlog.h"
#include "base/fs.h"
#include "base/lookpath.h"
#include "base/text.h"
#include "gitx/worktree.h"
#include "proctree/process.h"
#include "store/store.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

// ---- Shared helpers ----

bool sameDir(const std::string& a, const std::string& b) { return pathKey(a) == pathKey(b); }

// Returns the last n elements of the cleaned path: "/a/b/c" with n = 2 gives "b/c". A path with
// fewer elements gives all it has, and one with none, such as "/", comes back whole.
std::string pathTail(const std::string& path, int n) {
  std::string p = base::CleanPath(path);
  std::vector<std::string> taken;
  std::string cur = p;
  while (static_cast<int>(taken.size()) < n) {
    std::string elem = base::BaseName(cur);
    if (elem.empty() || elem == "." || elem == "/") break;
    taken.push_back(elem);
    std::string parent = base::DirName(cur);
    // Stops the walk when a path is its own parent, so it ends even if n was not reached.
    if (parent == cur) break;
    cur = parent;
  }
  if (taken.empty()) return p;
  std::reverse(taken.begin(), taken.end());
  return base::Join(taken, "/");
}

// Starts from the last path element and widens only the names that clash. "/x/app" and "/y/app"
// both start as "app" and become "x/app" and "y/app", while a lone "/z/lib" stays "lib". The
// result has one name for each root, in the same order.
std::vector<std::string> projectNames(const std::vector<std::string>& roots) {
  std::vector<std::string> names;
  std::vector<int> depth(roots.size(), 1);
  names.reserve(roots.size());
  for (const auto& r : roots) names.push_back(pathTail(r, 1));
  // Each pass adds at most one element, so a name has at most four. Names that still clash after
  // that stay equal.
  for (int pass = 0; pass < 3; ++pass) {
    std::map<std::string, int> count;
    // Counted before any name in the pass changes, so every holder of a shared name is widened,
    // not all but the last.
    for (const auto& n : names) ++count[n];
    bool changed = false;
    for (size_t i = 0; i < names.size(); ++i) {
      if (count[names[i]] < 2) continue;
      std::string wider = pathTail(roots[i], depth[i] + 1);
      // The path has no more elements to add. Leaving changed alone lets the loop end early when
      // no name can grow.
      if (wider == names[i]) continue;
      names[i] = wider;
      ++depth[i];
      changed = true;
    }
    if (!changed) break;
  }
  return names;
}

// Drops the entries that are no error. None left gives an empty error, one is returned as it is,
// and several become one error with a text per line that wraps the first.
base::Error joinErrors(const std::vector<base::Error>& errs) {
  std::vector<std::string> texts;
  base::Error first;
  for (const auto& e : errs) {
    if (e.ok()) continue;
    if (first.ok()) first = e;
    texts.push_back(e.Text());
  }
  if (texts.empty()) return {};
  if (texts.size() == 1) return first;
  return base::Error::Wrap(base::Join(texts, "\n"), first);
}

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, lowercase hex elsewhere.
// Uppercase digits are refused, and the version digit is not looked at.
bool isOwnID(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Accepts 1 to 128 ASCII letters, digits, "-", "_" and ".". A slash is refused, and so is ".."
// anywhere: "a.b" passes, "a..b" does not. The all-dots test is what catches a single ".".
bool IsConversationID(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  bool all_dots = true;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
    if (c != '.') all_dots = false;
  }
  return !all_dots && id.find("..") == std::string::npos;
}

std::string branchOf(const std::string& dir) { return gitx::CurrentBranch(dir); }

// ---- Finding open roots ----

std::pair<std::string, bool> Workspace::OpenRootFor(const std::string& folder) const {
  if (folder.empty()) return {"", false};
  // Tries the cheap matches first: the exact string, then the path key, and only then the disk.
  // The spelling returned is the one in open_roots_, not the caller's, which matters because tabs
  // are compared with their root by plain ==.
  for (const auto& r : open_roots_) {
    if (r == folder) return {r, true};
  }
  for (const auto& r : open_roots_) {
    if (sameDir(r, folder)) return {r, true};
  }
  return openRootOnDisk(folder);
}

// Compares device and inode, so a folder reached through a symbolic link is found under the root
// it was opened as. A folder that is gone or is no directory matches nothing.
std::pair<std::string, bool> Workspace::openRootOnDisk(const std::string& folder) const {
  struct stat sf {};
  if (::stat(folder.c_str(), &sf) != 0 || !S_ISDIR(sf.st_mode)) return {"", false};
  for (const auto& r : open_roots_) {
    struct stat sr {};
    if (::stat(r.c_str(), &sr) == 0 && sr.st_dev == sf.st_dev && sr.st_ino == sf.st_ino) {
      return {r, true};
    }
  }
  return {"", false};
}

// ---- Tabs on show ----

std::vector<workspace::Tab*> Workspace::tabsOfGroup(const std::string& group_id) const {
  std::vector<workspace::Tab*> out;
  for (const auto& t : tabs_) {
    const store::ProjectGroup* g = groupOf(t->Root);
    if (g != nullptr && g->ID == group_id) out.push_back(t.get());
  }
  return out;
}

// A root in a group shows the tabs of the whole group, in the order of tabs_; one without a group
// shows just its own. The pointers belong to tabs_ and last only as long as their tabs do.
std::vector<workspace::Tab*> Workspace::barOf(const std::string& root) const {
  if (const store::ProjectGroup* g = groupOf(root)) return tabsOfGroup(g->ID);
  std::vector<workspace::Tab*> out;
  for (const auto& t : tabs_) {
    if (t->Root == root) out.push_back(t.get());
  }
  return out;
}

std::vector<const workspace::Tab*> Workspace::VisibleTabs() {
  applyPendingTitles();
  std::vector<const workspace::Tab*> out;
  for (workspace::Tab* t : barOf(active_root_)) out.push_back(t);
  return out;
}

// Keeps the current tab if it already belongs to the root. Otherwise it tries the tab last used
// there, then the root's first tab, then the first tab of its group, and clears the active tab if
// there is none.
void Workspace::focusFirstTabOf(const std::string& root) {
  workspace::Tab* cur = CurrentTab();
  if (cur != nullptr && cur->Root == root) return;
  if (cur != nullptr) last_tab_[cur->Root] = cur->ID;
  if (auto it = last_tab_.find(root); it != last_tab_.end()) {
    // The remembered id may be of a tab that has since closed or now belongs to another root, so
    // both are checked.
    if (workspace::Tab* t = Tab(it->second); t != nullptr && t->Root == root) {
      active_tab_ = t->ID;
      return;
    }
  }
  for (const auto& t : tabs_) {
    if (t->Root == root) {
      active_tab_ = t->ID;
      return;
    }
  }
  auto bar = barOf(root);
  active_tab_ = bar.empty() ? "" : bar.front()->ID;
}

// ---- The rail ----

std::vector<workspace::Project> Workspace::Projects() {
  applyPendingTitles();
  std::vector<store::ProjectGroup*> groups = groupsInOrder();
  std::map<std::string, std::string> display = groupDisplayNames(groups);
  const store::ProjectGroup* active_group = groupOf(active_root_);

  std::vector<workspace::Project> out;
  std::map<std::string, size_t> index;  // group id -> row
  for (store::ProjectGroup* g : groups) {
    workspace::Project p;
    p.Root = g->Primary;
    std::vector<std::string> member_names = projectNames(g->Roots);
    for (size_t i = 0; i < g->Roots.size(); ++i) {
      p.Members.push_back({g->Roots[i], member_names[i]});
    }
    p.Active = active_group != nullptr && active_group->ID == g->ID;
    p.Name = display[g->ID];
    store::ProjectMeta meta = projectMetaFor(base::CleanPath(g->Primary));
    // A name given to the group wins over the one in the project's metadata, which in turn wins
    // over the name made for display.
    if (g->Name.empty() && !meta.Name.empty()) p.Name = meta.Name;
    p.Archived = meta.Archived;
    p.order = meta.Order;
    // Stores a position, not a pointer, because out still grows in this loop and may move its
    // rows.
    index[g->ID] = out.size();
    out.push_back(std::move(p));
  }

  // Hands out pointers into out, which hold from here on because no more rows are added. The sort
  // at the end moves rows, so it must come after the last use of these pointers.
  auto rowOf = [&](const std::string& root) -> workspace::Project* {
    const store::ProjectGroup* g = groupOf(root);
    if (g == nullptr) return nullptr;
    auto it = index.find(g->ID);
    return it == index.end() ? nullptr : &out[it->second];
  };
  // Activities are read after the walk: a runtime takes the pane table's
  // lock itself.
  std::vector<std::pair<workspace::Project*, PaneRef>> counted;
  for (const auto& t : tabs_) {
    workspace::Project* tab_row = rowOf(t->Root);
    if (tab_row != nullptr) ++tab_row->Tabs;
    if (!t->Tree) continue;
    for (const auto& id : t->Tree->Panes()) {
      PaneRef p = Pane(id);
      if (!p) continue;
      // A pane with its own root counts for that project, even when it sits in another project's
      // tab. The tab itself counts for the tab's root, so a row can have more panes than its own
      // tabs hold.
      workspace::Project* row = p->Root.empty() ? tab_row : rowOf(p->Root);
      if (row == nullptr) continue;
      ++row->Panes;
      counted.emplace_back(row, p);
    }
  }
  for (auto& [row, p] : counted) {
    Activity a = Runtime(p)->Activity();
    if (a == kActivityBlocked || a == kActivityWaiting) {
      ++row->Waiting;
    } else if (a == kActivityWorking) {
      ++row->Working;
    }
  }
  for (auto& p : out) {
    Tally t{.Waiting = p.Waiting, .Working = p.Working};
    p.Activity = t.Activity();
  }
  // An order of 0 means none was set, and such rows go last: orders 2, 0, 1 come out as 1, 2, 0.
  // The sort is stable, so rows with equal order keep their group order.
  std::stable_sort(out.begin(), out.end(),
                   [](const workspace::Project& a, const workspace::Project& b) {
                     if (a.order == 0 || b.order == 0) return a.order != 0 && b.order == 0;
                     return a.order < b.order;
                   });
  return out;
}

// ---- Opening and selecting ----

void Workspace::touchRecent(const std::string& root) {
  // The queue and its writer thread are made on first use, and not once the workspace is closed.
  // Writing on that thread keeps the disk work out of the caller's way.
  if (!recent_touches_) {
    if (closed_) return;
    recent_touches_ = std::make_unique<base::Chan<std::string>>(32);
    // The thread holds a plain pointer to the queue, so the queue must outlive it;
    // stopRecentTouches sees to the end of the thread.
    recent_writer_ = std::jthread([q = recent_touches_.get()] {
      while (auto r = q->Recv()) {
        // Nobody waits for a touch, so its failure goes to the error log.
        if (auto st = store::TouchRecent(*r); !st) {
          if (auto dir = store::Dir()) {
            (void)base::AppendErrorLog(*dir + "/error.log",
                                       fmt::format("recent projects: {}", st.error()));
          }
        }
      }
    });
  }
  (void)recent_touches_->TrySend(root);  // a full queue loses the touch
}

void Workspace::stopRecentTouches() {
  if (!recent_touches_) return;
  // Closing comes first: it ends the writer's receive loop. Joining before that would wait for a
  // thread that is itself waiting for work.
  recent_touches_->Close();
  if (recent_writer_.joinable()) recent_writer_.join();
}

base::Status Workspace::OpenProject(const std::string& path) {
  return openProjectInto(path, nullptr);
}

// With a null group the folder gets a group of its own; otherwise it joins the given one. A
// relative path is resolved against the current directory, and nothing in the workspace changes
// until the folder has passed its checks.
base::Status Workspace::openProjectInto(const std::string& path, store::ProjectGroup* group) {
  std::string abs;
  if (!path.empty() && path[0] == '/') {
    abs = base::CleanPath(path);
  } else {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Unexpected(
          base::Errorf("resolve {}: {}", path, base::Error::Sys("getwd", errno)));
    }
    abs = base::CleanPath(base::JoinPath(buf, path));
  }
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return base::Unexpected(base::Errorf("{} does not exist", abs));
    return base::Unexpected(base::Errorf("open {}: {}", abs, base::Error::Sys("stat", abs, e)));
  }
  if (!S_ISDIR(st.st_mode)) return base::Unexpected(base::Errorf("{} is not a directory", abs));

  if (auto [open, found] = OpenRootFor(abs); found) {
    if (group != nullptr) {
      // Opening into a group that the folder is already open in elsewhere
      // joins it to that group; the folder keeps its tabs.
      if (store::ProjectGroup* own = groupOf(open); own != nullptr && own->ID != group->ID) {
        // The id is copied and the group looked up again below, so the last step does not rest on
        // the pointer after groups_ has changed.
        std::string gid = group->ID;
        own->Roots.erase(std::remove_if(own->Roots.begin(), own->Roots.end(),
                                        [&](const std::string& r) { return sameDir(r, open); }),
                         own->Roots.end());
        // A group that loses its last root is removed with its memory of the last root used. One
        // that loses only its primary takes its first remaining root instead.
        if (own->Roots.empty()) {
          last_root_in_group_.erase(own->ID);
          groups_.erase(own->ID);
        } else if (sameDir(own->Primary, open)) {
          own->Primary = own->Roots.front();
        }
        root_group_.erase(open);
        addToGroup(groups_.at(gid), open);
      }
    }
    SelectProject(open);
    return {};
  }

  // The tab being left is noted under its own root before the switch, so focusFirstTabOf can
  // return to it later.
  if (workspace::Tab* cur = CurrentTab()) last_tab_[cur->Root] = cur->ID;
  // The root is listed as open before its layout is restored, so OpenRootFor already finds it
  // while its tabs are being made.
  open_roots_.push_back(abs);
  active_root_ = abs;
  (void)store::TouchRecents({abs});
  if (group != nullptr) {
    addToGroup(*group, abs);
  } else {
    ensureGroup(abs);
  }
  noteActiveRoot();

  // If no tab came back, one is started so that the project is not empty: an agent if a default
  // agent is available, otherwise a shell.
  if (restoreProject(abs) > 0) {
    focusFirstTabOf(abs);
  } else {
    bool agent = AgentSpec("").has_value();
    NewTabWith(agent ? session::KindAgent : session::KindShell, "", "", abs, "");
  }
  wake();
  return {};
}

void Workspace::SelectProject(const std::string& root) {
  auto [open, found] = OpenRootFor(root);
  if (!found) return;
  if (const store::ProjectGroup* g = groupOf(open)) {
    // Selecting a project returns to the member of its group that was used last. That member may
    // have been closed or moved to another group since, so it counts only if it is still open and
    // still in this one.
    if (auto it = last_root_in_group_.find(g->ID); it != last_root_in_group_.end()) {
      auto [member, member_open] = OpenRootFor(it->second);
      const store::ProjectGroup* mg = member_open ? groupOf(member) : nullptr;
      if (mg != nullptr && mg->ID == g->ID) open = member;
    }
  }
  active_root_ = open;
  touchRecent(open);
  noteActiveRoot();
  focusFirstTabOf(open);
  wake();
}

// Unlike SelectProject, this stays on the root it was given and does not look at which group
// member was used last.
void Workspace::SelectRepo(const std::string& root) {
  auto [open, found] = OpenRootFor(root);
  if (!found) return;
  active_root_ = open;
  touchRecent(open);
  noteActiveRoot();
  focusFirstTabOf(open);
  wake();
}

// ---- Closing ----

bool Workspace::hasLockedPane(const store::ProjectGroup& g) const {
  auto inGroup = [&g](const std::string& root) {
    return std::any_of(g.Roots.begin(), g.Roots.end(),
                       [&](const std::string& r) { return sameDir(r, root); });
  };
  for (const auto& t : tabs_) {
    if (!t->Tree) continue;
    for (const auto& id : t->Tree->Panes()) {
      PaneRef p = Pane(id);
      if (!p || !PaneLocked(id)) continue;
      // A locked pane counts if either its tab or its own root is in the group. A pane of another
      // project that sits in one of the group's tabs therefore blocks closing too.
      if (inGroup(t->Root) || inGroup(rootOf(*p))) return true;
    }
  }
  return false;
}

base::Status Workspace::CloseProject(const std::string& root) {
  auto [open, found] = OpenRootFor(root);
  // An unknown root, a root without a group and the last group left all return success without
  // closing anything, so at least one project stays open.
  if (!found) return {};
  store::ProjectGroup* gp = groupOf(open);
  if (gp == nullptr) return {};
  if (groups_.size() < 2) return {};
  // Tested before anything is changed, so a refusal leaves every tab and pane as it was.
  if (hasLockedPane(*gp)) {
    return base::Unexpected(
        base::Errorf("{} has a locked pane, so it can't be closed. Unlock the pane first",
                     base::BaseName(open)));
  }
  const store::ProjectGroup g = *gp;  // a copy: closing changes the maps
  std::vector<base::Error> errs;
  for (const auto& r : g.Roots) {
    // A failure is collected and the loop goes on, so the group is closed as a whole and the
    // errors are returned together at the end.
    if (auto st = closeOneRoot(r, g); !st) errs.push_back(st.error());
  }
  groups_.erase(g.ID);
  last_root_in_group_.erase(g.ID);
  // The groups are written after the erase, so the closed one is not in what is saved.
  if (auto st = persistGroups(); !st) errs.push_back(st.error());
  if (groupOf(active_root_) == nullptr && !open_roots_.empty()) {
    active_root_ = open_roots_.front();
    noteActiveRoot();
  }
  // Needed even if the active root did not change, because closeOneRoot clears the active tab when
  // that tab is gone.
  focusFirstTabOf(active_root_);
  wake();
  base::Error joined = joinErrors(errs);
  if (joined) return base::Unexpected(joined);
  return {};
}

base::Status Workspace::closeOneRoot(const std::string& root, const store::ProjectGroup& g) {
  base::Status result;
  // Saved first, while the tabs and panes still exist; later there would be nothing of this root
  // to save. A failure is kept for the caller but does not stop the closing.
  if (auto st = SaveProject(root); !st) {
    result = base::Unexpected(base::Errorf(
        "{} was closed, but its layout could not be saved, so it will not open as it was left: {}",
        base::BaseName(root), st.error()));
  }
  auto inClosingGroup = [&g](const std::string& r) {
    return std::any_of(g.Roots.begin(), g.Roots.end(),
                       [&](const std::string& m) { return sameDir(m, r); });
  };

  std::vector<std::unique_ptr<workspace::Tab>> kept;
  std::vector<std::unique_ptr<workspace::Tab>> moved;
  std::vector<std::string> ended;
  for (auto& t : tabs_) {
    if (!t->Tree) {
      if (t->Root != root) kept.push_back(std::move(t));
      continue;
    }
    std::vector<std::string> ids = t->Tree->Panes();
    // The root's own tab goes. A pane in it that belongs to another open project outside the
    // closing group moves to a new tab there; the others end. Closing /a with a tab holding panes
    // of /a and /b leaves a /b tab with the /b pane.
    if (t->Root == root) {
      for (const auto& id : ids) {
        PaneRef p = Pane(id);
        bool stays = false;
        if (p && !p->Root.empty() && !sameDir(p->Root, root)) {
          auto [other, open] = OpenRootFor(p->Root);
          stays = open && !inClosingGroup(other);
          if (stays) {
            if (auto nt = tabHolding(id, other)) moved.push_back(std::move(nt));
          }
        }
        if (!stays) ended.push_back(id);
      }
      continue;
    }
    std::vector<std::string> staying;
    std::vector<std::string> out;
    for (const auto& id : ids) {
      PaneRef p = Pane(id);
      // In another project's tab only the closing root's panes leave. A pane that can no longer be
      // found leaves with them.
      if (p && !sameDir(rootOf(*p), root)) {
        staying.push_back(id);
      } else {
        out.push_back(id);
      }
    }
    if (staying.empty()) {
      for (const auto& id : ids) ended.push_back(id);
      continue;
    }
    for (const auto& id : out) {
      // The neighbour is chosen while the pane is still in the tree, since after the removal there
      // is no gap to look beside. If the neighbour is leaving too, its own turn in this loop moves
      // the focus again.
      if (t->Focus == id) t->Focus = paneBesideTheGap(*t, id);
      t->Tree->Remove(id);
      ended.push_back(id);
    }
    if (!out.empty()) t->Zoom = false;
    if (t->Tree->Find(t->Focus) == nullptr) {
      auto panes = t->Tree->Panes();
      t->Focus = panes.empty() ? "" : panes.front();
    }
    kept.push_back(std::move(t));
  }
  for (auto& t : moved) kept.push_back(std::move(t));
  // Tabs that were neither kept nor moved are destroyed here. The panes are ended only afterwards,
  // when no tab lists them any more.
  tabs_ = std::move(kept);
  if (Tab(active_tab_) == nullptr) active_tab_.clear();
  for (const auto& id : ended) destroyPane(id);

  open_roots_.erase(std::remove(open_roots_.begin(), open_roots_.end(), root), open_roots_.end());
  closed_roots_.push_back(root);
  away_.erase(std::remove_if(away_.begin(), away_.end(),
                             [&](const AwayRoot& a) { return sameDir(a.root, root); }),
              away_.end());
  root_group_.erase(root);
  return result;
}

}  // namespace quillmoor::workspace
