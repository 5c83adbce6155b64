// Project groups: several open folders shown as one project with one name,
// one rail entry and one set of tabs, each folder keeping its own checkout
// and saved layout. Every open folder is in exactly one group; a folder
// opened alone has a group of its own.

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "store/projects.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

void Workspace::initGroups() {
  if (auto saved = store::LoadGroups(); saved) saved_groups_ = std::move(*saved);
  for (const auto& r : open_roots_) ensureGroup(r);
  noteActiveRoot();
}

// ---- Queries ----

const store::ProjectGroup* Workspace::groupOf(const std::string& folder) const {
  return const_cast<Workspace*>(this)->groupOf(folder);
}

store::ProjectGroup* Workspace::groupOf(const std::string& folder) {
  if (folder.empty()) return nullptr;
  auto lookup = [this](const std::string& id) -> store::ProjectGroup* {
    auto it = groups_.find(id);
    return it == groups_.end() ? nullptr : &it->second;
  };
  if (auto it = root_group_.find(folder); it != root_group_.end()) return lookup(it->second);
  for (const auto& [root, id] : root_group_) {
    if (sameDir(root, folder)) return lookup(id);
  }
  return nullptr;
}

std::vector<store::ProjectGroup*> Workspace::groupsInOrder() {
  std::vector<std::pair<size_t, store::ProjectGroup*>> ranked;
  for (auto& [id, g] : groups_) {
    size_t pos = 0;
    for (size_t i = 0; i < open_roots_.size(); ++i) {
      const store::ProjectGroup* og = groupOf(open_roots_[i]);
      if (og != nullptr && og->ID == id) {
        pos = i;
        break;
      }
    }
    ranked.emplace_back(pos, &g);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<store::ProjectGroup*> out;
  out.reserve(ranked.size());
  for (auto& [_, g] : ranked) out.push_back(g);
  return out;
}

std::map<std::string, std::string> Workspace::groupDisplayNames(
    const std::vector<store::ProjectGroup*>& groups) const {
  std::map<std::string, std::string> out;
  std::vector<std::string> unnamed_ids;
  std::vector<std::string> primaries;
  for (const store::ProjectGroup* g : groups) {
    if (!g->Name.empty()) {
      out[g->ID] = g->Name;
    } else {
      unnamed_ids.push_back(g->ID);
      primaries.push_back(g->Primary);
    }
  }
  std::vector<std::string> names = projectNames(primaries);
  for (size_t i = 0; i < unnamed_ids.size(); ++i) out[unnamed_ids[i]] = names[i];
  return out;
}

std::string Workspace::repoLabel(const std::string& folder) const {
  const store::ProjectGroup* g = groupOf(folder);
  if (g != nullptr) {
    std::vector<std::string> names = projectNames(g->Roots);
    for (size_t i = 0; i < g->Roots.size(); ++i) {
      if (sameDir(g->Roots[i], folder)) return names[i];
    }
  }
  return base::BaseName(folder);
}

std::vector<RepoSummary> Workspace::ProjectRepos(const std::string& folder) const {
  auto [open, found] = OpenRootFor(folder);
  if (!found) return {{folder, base::BaseName(folder)}};
  const store::ProjectGroup* g = groupOf(open);
  if (g == nullptr) return {{open, base::BaseName(open)}};
  std::vector<RepoSummary> out = {{open, repoLabel(open)}};
  std::vector<std::string> names = projectNames(g->Roots);
  for (size_t i = 0; i < g->Roots.size(); ++i) {
    if (!sameDir(g->Roots[i], open)) out.push_back({g->Roots[i], names[i]});
  }
  return out;
}

// ---- Keeping the grouping ----

void Workspace::putGroup(store::ProjectGroup g) {
  std::string id = g.ID;
  for (const auto& r : g.Roots) root_group_[r] = id;
  groups_[id] = std::move(g);
}

void Workspace::addToGroup(store::ProjectGroup& g, const std::string& folder) {
  bool has = std::any_of(g.Roots.begin(), g.Roots.end(),
                         [&](const std::string& r) { return sameDir(r, folder); });
  if (!has) g.Roots.push_back(folder);
  root_group_[folder] = g.ID;
}

// A group rebuilt as its folders open again is written at once: otherwise a
// group closed and opened again in one run was not in groups.json at the
// next start. A failed write is left for the next group change to report.
void Workspace::keepRebuiltGroup() { (void)persistGroups(); }

store::ProjectGroup* Workspace::ensureGroup(const std::string& folder) {
  if (auto it = root_group_.find(folder); it != root_group_.end()) {
    if (auto g = groups_.find(it->second); g != groups_.end()) return &g->second;
  }
  const store::ProjectGroup* saved = nullptr;
  for (const auto& sg : saved_groups_) {
    if (std::any_of(sg.Roots.begin(), sg.Roots.end(),
                    [&](const std::string& r) { return sameDir(r, folder); })) {
      saved = &sg;
      break;
    }
  }
  if (saved != nullptr) {
    for (const auto& other : saved->Roots) {
      if (sameDir(other, folder)) continue;
      auto [open, found] = OpenRootFor(other);
      if (!found) continue;
      if (store::ProjectGroup* live = groupOf(open)) {
        addToGroup(*live, folder);
        keepRebuiltGroup();
        return live;
      }
    }
    std::string id = saved->ID;
    putGroup({.ID = id, .Name = saved->Name, .Roots = {folder}, .Primary = folder});
    keepRebuiltGroup();
    return &groups_.at(id);
  }
  std::string id = base::NewUUID();
  putGroup({.ID = id, .Name = "", .Roots = {folder}, .Primary = folder});
  return &groups_.at(id);
}

void Workspace::noteActiveRoot() {
  if (const store::ProjectGroup* g = groupOf(active_root_))
    last_root_in_group_[g->ID] = active_root_;
}

// groups.json holds the grouping of the open folders and of the folders this
// run has not opened (a run started with -new, a folder away): a member
// that was never opened stays in its group, where only a close lets it go.
// The groups remembered for this run (saved_groups_) also keep the members
// closed in it, so that opening them again rebuilds the group as it was last.
base::Status Workspace::persistGroups() {
  auto liveIn = [&](const std::string& r) -> const std::string* {
    for (const auto& [id, g] : groups_) {
      for (const auto& l : g.Roots) {
        if (sameDir(l, r)) return &g.ID;
      }
    }
    return nullptr;
  };
  auto closedHere = [&](const std::string& r) {
    return std::any_of(closed_roots_.begin(), closed_roots_.end(),
                       [&](const std::string& c) { return sameDir(c, r); });
  };
  // The remembered groups: each live group, with the members it had that
  // are open nowhere now; then the others, less their members that are open
  // in some live group.
  std::vector<store::ProjectGroup> remembered;
  remembered.reserve(groups_.size() + saved_groups_.size());
  for (const auto& [id, g] : groups_) {
    store::ProjectGroup r = g;
    for (const auto& sg : saved_groups_) {
      if (sg.ID != id) continue;
      for (const auto& m : sg.Roots) {
        if (liveIn(m) == nullptr) r.Roots.push_back(m);
      }
    }
    remembered.push_back(std::move(r));
  }
  for (const auto& sg : saved_groups_) {
    if (groups_.count(sg.ID) > 0) continue;
    store::ProjectGroup r = sg;
    std::erase_if(r.Roots, [&](const std::string& m) { return liveIn(m) != nullptr; });
    if (r.Roots.empty()) continue;
    if (std::none_of(r.Roots.begin(), r.Roots.end(),
                     [&](const std::string& m) { return m == r.Primary; })) {
      r.Primary = r.Roots.front();
    }
    remembered.push_back(std::move(r));
  }
  // What is written: the open members, and the others unless closed here.
  std::vector<store::ProjectGroup> list;
  list.reserve(remembered.size());
  for (const auto& r : remembered) {
    store::ProjectGroup w = r;
    std::erase_if(w.Roots, [&](const std::string& m) {
      const std::string* in = liveIn(m);
      return in != nullptr ? *in != r.ID : closedHere(m);
    });
    if (w.Roots.empty()) continue;
    if (std::none_of(w.Roots.begin(), w.Roots.end(),
                     [&](const std::string& m) { return m == w.Primary; })) {
      w.Primary = w.Roots.front();
    }
    list.push_back(std::move(w));
  }
  saved_groups_ = std::move(remembered);
  return store::SaveGroups(list);
}

base::Result<store::ProjectGroup*> Workspace::resolveGroup(const std::string& folder) {
  auto [open, found] = OpenRootFor(folder);
  store::ProjectGroup* g = found ? groupOf(open) : nullptr;
  if (g == nullptr) {
    return base::Unexpected(base::Errorf("{} is not an open project", base::BaseName(folder)));
  }
  return g;
}

// ---- Operations the window asks for ----

base::Result<std::string> Workspace::NewGroupFrom(const std::vector<std::string>& roots,
                                                  const std::string& name) {
  if (roots.size() < 2) {
    return base::Unexpected(base::Error::New("group at least two open projects together"));
  }
  std::vector<std::string> resolved;
  for (const auto& r : roots) {
    auto [open, found] = OpenRootFor(r);
    if (!found) {
      return base::Unexpected(base::Errorf("{} is not an open project", base::BaseName(r)));
    }
    if (std::find(resolved.begin(), resolved.end(), open) == resolved.end()) {
      resolved.push_back(open);
    }
  }
  store::ProjectGroup ng{.ID = base::NewUUID(),
                         .Name = base::TrimSpace(name),
                         .Roots = {},
                         .Primary = resolved.front()};
  std::vector<std::string> merged_ids;
  auto addMember = [&ng](const std::string& r) {
    if (std::find(ng.Roots.begin(), ng.Roots.end(), r) == ng.Roots.end()) ng.Roots.push_back(r);
  };
  for (const auto& r : resolved) {
    if (const store::ProjectGroup* g = groupOf(r)) {
      for (const auto& m : g->Roots) addMember(m);
      if (std::find(merged_ids.begin(), merged_ids.end(), g->ID) == merged_ids.end()) {
        merged_ids.push_back(g->ID);
      }
    } else {
      addMember(r);
    }
  }
  for (const auto& id : merged_ids) {
    groups_.erase(id);
    last_root_in_group_.erase(id);
  }
  std::string primary = ng.Primary;
  putGroup(std::move(ng));
  noteActiveRoot();
  wake();
  if (auto st = persistGroups(); !st) return base::Unexpected(st.error());
  return primary;
}

base::Status Workspace::AddRepoToGroup(const std::string& root, const std::string& path) {
  auto g = resolveGroup(root);
  if (!g) return base::Unexpected(g.error());
  if (auto st = openProjectInto(path, *g); !st) return st;
  return persistGroups();
}

base::Status Workspace::RemoveRepoFromGroup(const std::string& root) {
  auto [open, found] = OpenRootFor(root);
  store::ProjectGroup* g = found ? groupOf(open) : nullptr;
  if (g == nullptr) {
    return base::Unexpected(base::Errorf("{} is not an open project", base::BaseName(root)));
  }
  if (g->Roots.size() < 2) {
    return base::Unexpected(base::Error::New("a project's last repo cannot be removed from it"));
  }
  g->Roots.erase(std::remove_if(g->Roots.begin(), g->Roots.end(),
                                [&](const std::string& r) { return sameDir(r, open); }),
                 g->Roots.end());
  if (sameDir(g->Primary, open) && !g->Roots.empty()) g->Primary = g->Roots.front();
  if (auto it = last_root_in_group_.find(g->ID);
      it != last_root_in_group_.end() && sameDir(it->second, open)) {
    last_root_in_group_.erase(it);
  }
  root_group_.erase(open);
  putGroup({.ID = base::NewUUID(), .Name = "", .Roots = {open}, .Primary = open});
  noteActiveRoot();
  wake();
  return persistGroups();
}

base::Status Workspace::RenameGroup(const std::string& root, const std::string& name) {
  auto g = resolveGroup(root);
  if (!g) return base::Unexpected(g.error());
  (*g)->Name = base::TrimSpace(name);
  wake();
  return persistGroups();
}

}  // namespace quillmoor::workspace
