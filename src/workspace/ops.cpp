// The everyday operations on tabs and panes: closing, selecting and cycling
// tabs, splitting, closing, restarting, focusing and zooming panes, and the
// flags a window sets on them. All run on the command loop; the pane table
// and the fields hook handlers also read are changed under mu_.

#include <algorithm>

#include "workspace/internal.h"
#include "workspace/team_state.h"

namespace quillmoor::workspace {

// ---- Collaborators ----

void Workspace::SetActionNamer(std::function<std::string(std::string_view)> fn) {
  std::lock_guard lock(ops_mu_);
  action_namer_ = std::move(fn);
}

void Workspace::SetTeamClosing(TeamClosing hooks) {
  std::lock_guard lock(ops_mu_);
  team_closing_ = std::move(hooks);
}

// The callback is copied under ops_mu_ and called after the lock is released, so it may itself
// install new callbacks without a deadlock. The team's own inbox is cleared first; either part is
// skipped when it is not set.
void Workspace::forgetInbox(const std::string& pane) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(ops_mu_);
    fn = team_closing_.forget_inbox;
  }
  if (team_) team_->inbox.Forget(pane);
  if (fn) fn(pane);
}

// ---- Tabs ----

std::vector<std::string> Workspace::TabLockedPanes(const std::string& tab) const {
  std::vector<std::string> out;
  // An unknown tab gives the same empty list as a tab with nothing locked, so a caller that must
  // tell them apart looks the tab up itself, as CloseTab does.
  workspace::Tab* t = Tab(tab);
  if (t == nullptr || !t->Tree) return out;
  for (const auto& id : t->Tree->Panes()) {
    if (PaneLocked(id)) out.push_back(id);
  }
  return out;
}

// One locked pane keeps the whole tab open. The check comes before anything is destroyed, so a
// refusal leaves the tab as it was.
bool Workspace::CloseTab(const std::string& tab) {
  workspace::Tab* t = Tab(tab);
  if (t == nullptr || !TabLockedPanes(tab).empty()) return false;
  // A copy of the ids, so that the loop does not walk the tree while panes are being destroyed.
  std::vector<std::string> ids = t->Tree ? t->Tree->Panes() : std::vector<std::string>{};
  for (const auto& id : ids) {
    destroyPane(id);
    forgetInbox(id);
  }
  unlinkTab(t);
  return true;
}

// A tab of another project makes that project active too, provided its root is open; otherwise
// only the active tab changes. An unknown id is ignored.
void Workspace::SelectTab(const std::string& tab) {
  workspace::Tab* t = Tab(tab);
  if (t == nullptr) return;
  if (t->Root != active_root_ && !openRootFor(t->Root).empty()) {
    // Has to come before the active root and tab change, while CurrentTab() is still the tab being
    // left.
    if (workspace::Tab* cur = CurrentTab()) last_tab_[cur->Root] = cur->ID;
    active_root_ = t->Root;
    noteActiveRoot();
  }
  active_tab_ = t->ID;
}

void Workspace::cycleTab(int step) {
  std::vector<const workspace::Tab*> tabs = VisibleTabs();
  if (tabs.empty()) return;
  const int n = static_cast<int>(tabs.size());
  // Stays 0 when the active tab is not among the visible ones, so the step then counts from the
  // first tab.
  int b = 0;
  for (int i = 0; i < n; ++i) {
    if (tabs[i]->ID == active_tab_) b = i;
  }
  // The remainder of a negative number is negative in C++, hence the added n. With 3 tabs, b = 0
  // and step = -1: -1 % 3 is -1, plus 3 is 2, so the last tab follows.
  int next = ((b + step) % n + n) % n;
  SelectTab(tabs[next]->ID);
}

// ---- Splitting ----

void Workspace::splitPaneIn(layout::Dir dir, session::Kind kind, const std::string& agent,
                            const std::string& model, const std::string& folder, std::string root) {
  workspace::Tab* t = CurrentTab();
  if (t == nullptr || !t->Tree) return;
  std::string cwd = folder;
  if (cwd.empty()) {
    // Without a folder the new pane opens where the focused pane is, or in the tab's root when the
    // focus names no pane. The focused pane's project is used only if the caller gave none.
    PaneRef focused = Pane(t->Focus);
    cwd = focused ? focused->Cwd : t->Root;
    if (root.empty() && focused) root = focused->Root;
  }
  // Made before the split because the tree needs its id; a split that fails therefore has to
  // destroy it again.
  PaneRef p = newPane(kind, agent, model, cwd, "", root);
  if (t->Tree->Split(t->Focus, p->ID, dir)) {
    t->Focus = p->ID;
    t->Zoom = false;
    return;
  }
  // The focus left the tree meanwhile: the new pane has nowhere to stand.
  destroyPane(p->ID);
}

void Workspace::SplitPaneInProjectWith(layout::Dir dir, session::Kind kind,
                                       const std::string& agent, const std::string& model,
                                       const std::string& root) {
  // If root matches no open project, the split falls back to the focused pane's folder and
  // project. Otherwise the root as found, not as passed in, serves as both.
  auto [open, found] = OpenRootFor(root);
  if (!found) {
    splitPaneIn(dir, kind, agent, model, "", "");
    return;
  }
  splitPaneIn(dir, kind, agent, model, open, open);
}

// ---- Closing ----

bool Workspace::ClosePaneByID(const std::string& pane) {
  workspace::Tab* t = tabHoldingPane(pane);
  if (t == nullptr || PaneLocked(pane)) return false;
  // A pane that shares its tab is taken out of the tree and the tab stays; the last pane takes its
  // tab with it.
  if (t->Tree->Count() > 1) {
    detachPane(pane);
    destroyPane(pane);
    forgetInbox(pane);
    return true;
  }
  destroyPane(pane);
  forgetInbox(pane);
  unlinkTab(t);
  return true;
}

void Workspace::ClosePane() {
  if (PaneRef p = FocusedPane()) ClosePaneByID(p->ID);
}

bool Workspace::PaneFinished(const std::string& pane) { return paneFinished(pane); }

// Finished means an agent that is idle with no background task and no busy helper, or a program
// that exited without failing. An idle shell does not count, nor does a pane with an error.
bool Workspace::paneFinished(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p || ErrOf(p)) return false;
  auto rt = Runtime(p);
  switch (rt->Status().first) {
    case session::Status::kIdle:
      return p->IsAgent() && rt->Background().Tasks == 0 && !helpersBusy(pane);
    case session::Status::kExited:
      return !PaneFailed(p).second;
    default:
      return false;
  }
}

bool Workspace::helpersBusy(const std::string& pane) {
  // Collected under the shared lock and examined after its release, so the calls on each child run
  // without mu_ held. Only direct children are looked at, not their own helpers.
  std::vector<PaneRef> helpers;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, child] : panes_) {
      if (child->Parent == pane) helpers.push_back(child);
    }
  }
  for (const auto& child : helpers) {
    if (ErrOf(child)) continue;
    switch (Runtime(child)->Status().first) {
      case session::Status::kIdle:
      case session::Status::kExited:
        continue;
      default:
        return true;
    }
  }
  return false;
}

// Works in two passes, since closing a pane can remove its tab from tabs_, which the first loop is
// still walking. Locked panes are counted but left open, and keep is passed over entirely.
Workspace::ClosedPanes Workspace::CloseFinishedPanes(const std::string& keep) {
  std::vector<std::string> before;
  std::vector<std::string> collected;
  ClosedPanes out;
  for (const auto& t : tabs_) {
    before.push_back(t->ID);
    if (!t->Tree) continue;
    for (const auto& id : t->Tree->Panes()) {
      if (id == keep || !paneFinished(id)) continue;
      if (PaneLocked(id)) {
        ++out.Locked;
      } else {
        collected.push_back(id);
      }
    }
  }
  for (const auto& id : collected) {
    PaneRef p = Pane(id);
    if (!p) continue;
    // Read before the close, under the lock that guards them, because noteFinished needs both
    // after the pane has been destroyed.
    std::shared_ptr<session::Session> sess;
    std::string parent;
    {
      std::shared_lock lock(mu_);
      sess = p->Sess;
      parent = p->Parent;
    }
    if (!ClosePaneByID(id)) continue;
    noteFinished(p, sess, parent);
    ++out.Panes;
  }
  // Tabs are counted by which of the earlier ids are gone: closing both panes of a two-pane tab
  // gives Panes 2 and Tabs 1.
  for (const auto& id : before) {
    if (Tab(id) == nullptr) ++out.Tabs;
  }
  return out;
}

// ---- Restart, focus, zoom ----

void Workspace::RestartPane() {
  if (PaneRef p = FocusedPane()) RestartPaneByID(p->ID);
}

// Works within the current tab only; a pane elsewhere is ignored. RevealPane is the one that
// switches tabs.
void Workspace::FocusPane(const std::string& pane) {
  workspace::Tab* t = CurrentTab();
  if (pane.empty() || t == nullptr || !t->Tree || t->Tree->Find(pane) == nullptr) return;
  t->Focus = pane;
}

void Workspace::RevealPane(const std::string& pane) {
  workspace::Tab* t = tabHoldingPane(pane);
  if (t == nullptr) return;
  SelectTab(t->ID);
  t->Focus = pane;
}

void Workspace::ToggleZoom() {
  if (PaneRef p = FocusedPane()) ToggleZoomByID(p->ID);
}

bool Workspace::ToggleZoomByID(const std::string& pane) {
  workspace::Tab* t = tabHoldingPane(pane);
  if (t == nullptr) return false;
  t->Focus = pane;
  // Zoom belongs to the tab, not the pane: with it already on, a call for another pane of the tab
  // moves the focus there and turns zoom off.
  t->Zoom = !t->Zoom;
  return true;
}

// ---- Flags ----

bool Workspace::SetPaneLocked(const std::string& pane, bool on) {
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    auto it = panes_.find(pane);
    if (it == panes_.end()) return false;
    changed = it->second->Locked != on;
    it->second->Locked = on;
  }
  // Wakes only on a real change, and after mu_ is released. The result says whether the pane
  // exists, not whether the flag changed.
  if (changed) wake();
  return true;
}

bool Workspace::SetPaneMuted(const std::string& pane, bool on) {
  PaneRef p = Pane(pane);
  if (!p) return false;
  if (p->Muted == on) return true;
  p->Muted = on;
  wake();
  return true;
}

bool Workspace::SetPanePeerName(const std::string& pane, const std::string& name) {
  // Of setPeerName's results only 1 is passed on as a failure.
  return setPeerName(pane, name, "") != 1;
}

}  // namespace quillmoor::workspace
