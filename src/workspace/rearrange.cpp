// Rearranging panes and tabs: drops on a pane's edge, swaps, keyboard moves
// with an exact undo, moves into other or new tabs, merging, reordering and
// tiling. Every operation checks what it was given before it changes
// anything, and lands the focus on the pane that moved.

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "workspace/internal.h"

namespace quillmoor::workspace {

namespace {

// Key moves and tiling lay trees out on this area whatever the window's
// size, so that the same layout always gives the same neighbours.
constexpr layout::Rect kVirtualArea{0, 0, 1000, 1000};


// MovePaneDir uses this to tell whether a key move reverses the one before it.
layout::Direction opposite(layout::Direction d) {
  switch (d) {
    case layout::Direction::kLeft:
      return layout::Direction::kRight;
    case layout::Direction::kRight:
      return layout::Direction::kLeft;
    case layout::Direction::kUp:
      return layout::Direction::kDown;
    case layout::Direction::kDown:
      return layout::Direction::kUp;
  }
  // Reached only by a value outside the four enumerators.
  return layout::Direction::kLeft;
}

// Answers tabs.size() when no tab has the id, so callers must compare with that before they index
// or erase.
size_t indexOf(const std::vector<std::unique_ptr<workspace::Tab>>& tabs, std::string_view id) {
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i]->ID == id) return i;
  }
  return tabs.size();
}

// The tab's focus when it stands in the tree, else its first pane.
std::string focusOrFirst(const workspace::Tab& t) {
  if (!t.Tree) return "";
  if (!t.Focus.empty() && t.Tree->Find(t.Focus) != nullptr) return t.Focus;
  auto panes = t.Tree->Panes();
  return panes.empty() ? "" : panes.front();
}

}  // namespace

// ---- Shared routines ----

bool Workspace::sameProject(const std::string& a, const std::string& b) const {
  // Roots that differ still match when one project group holds both; a root in no group matches
  // only itself.
  if (a == b) return true;
  const store::ProjectGroup* ga = groupOf(a);
  const store::ProjectGroup* gb = groupOf(b);
  return ga != nullptr && gb != nullptr && ga->ID == gb->ID;
}

// A fingerprint of which panes stand in which order, blind to split sizes. The NUL separator keeps
// the ids "ab", "c" apart from "a", "bc"; its length is given because a plain "\0" literal would
// convert to an empty view.
std::string Workspace::paneOrder(const workspace::Tab& tab) {
  if (!tab.Tree) return "";
  return base::Join(tab.Tree->Panes(), std::string_view("\0", 1));
}

// The last step of the moves: focuses the pane and lifts the zoom, which could otherwise hide it
// behind another one.
void Workspace::landOn(workspace::Tab* tab, const std::string& pane) {
  if (tab == nullptr) return;
  tab->Focus = pane;
  tab->Zoom = false;
  if (tab->Root != active_root_ && !openRootFor(tab->Root).empty()) {
    // Noted before active_root_ and active_tab_ change, while CurrentTab can still answer the tab
    // being left.
    if (workspace::Tab* cur = CurrentTab()) last_tab_[cur->Root] = cur->ID;
    active_root_ = tab->Root;
    noteActiveRoot();
  }
  active_tab_ = tab->ID;
}

// Picks the pane to focus once this one is taken out, trying right, left, down, then up. It has to
// run while the pane is still in the tree, since the neighbour is looked up from its place.
std::string Workspace::paneBesideTheGap(workspace::Tab& tab, const std::string& pane) {
  if (!tab.Tree) return "";
  tab.Tree->Compute(kVirtualArea);
  for (auto d : {layout::Direction::kRight, layout::Direction::kLeft, layout::Direction::kDown,
                 layout::Direction::kUp}) {
    std::string n = tab.Tree->Neighbor(pane, d);
    if (!n.empty()) return n;
  }
  return "";
}

// Takes a pane off the screen without closing it. When it was the tab's last pane the whole tab is
// destroyed, so callers must not use a pointer to the source tab afterwards.
void Workspace::detachPane(const std::string& pane) {
  workspace::Tab* t = tabHoldingPane(pane);
  if (t == nullptr) return;
  if (t->Tree->Count() <= 1) {
    unlinkTab(t);
    return;
  }
  const bool focused = t->Focus == pane;
  // Found before Remove, which takes away the place the neighbours are measured from.
  std::string beside = focused ? paneBesideTheGap(*t, pane) : "";
  t->Tree->Remove(pane);
  t->Zoom = false;
  if (focused) {
    if (beside.empty()) {
      auto panes = t->Tree->Panes();
      beside = panes.empty() ? "" : panes.front();
    }
    t->Focus = beside;
  }
}

void Workspace::unlinkTab(const workspace::Tab* tab) {
  if (tab == nullptr) return;
  // Copied because the erase below destroys the tab, while both values are needed after it.
  const std::string id = tab->ID;
  const std::string root = tab->Root;
  std::vector<workspace::Tab*> bar = barOf(root);
  size_t pos = 0;
  for (size_t i = 0; i < bar.size(); ++i) {
    if (bar[i]->ID == id) pos = i;
  }
  size_t at = indexOf(tabs_, id);
  if (at == tabs_.size()) return;
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(at));
  // Removing a tab in the background leaves the active tab as it is.
  if (active_tab_ != id) return;
  active_tab_.clear();
  bar = barOf(root);
  if (bar.empty()) return;
  // The tab that moved into the freed place takes over, or the new last one: with the last of
  // three removed, pos is 2 and two remain, so min(2, 1) picks index 1.
  workspace::Tab* next = bar[std::min(pos, bar.size() - 1)];
  active_tab_ = next->ID;
  if (next->Root != active_root_ && !openRootFor(next->Root).empty()) {
    active_root_ = next->Root;
    noteActiveRoot();
  }
}

// ---- Panes ----

base::Status Workspace::MovePane(const std::string& pane, const std::string& target,
                                 layout::Edge edge) {
  if (pane.empty() || pane == target) return refuse("a pane cannot be moved onto itself");
  if (!Pane(pane)) return refuse("that pane is no longer open");
  workspace::Tab* from = tabHoldingPane(pane);
  if (from == nullptr) return refuse("that pane is no longer on screen");
  workspace::Tab* into = tabHoldingPane(target);
  if (into == nullptr) return refuse("the pane it was dropped on is no longer on screen");
  if (from == into) {
    if (!into->Tree->MovePane(pane, target, edge)) return refuse("that move is not possible");
  } else {
    // Moving between tabs may destroy the source tab in detachPane. The pointer into stays valid,
    // as the tabs are held by unique_ptr and erasing one does not relocate the others.
    if (into->Tree->Find(pane) != nullptr) return refuse("that move is not possible");
    detachPane(pane);
    if (!into->Tree->InsertBeside(target, pane, edge)) return refuse("that move is not possible");
  }
  landOn(into, pane);
  return {};
}

base::Status Workspace::SwapPanes(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty() || a == b) return refuse("a pane cannot be swapped with itself");
  workspace::Tab* ta = tabHoldingPane(a);
  if (ta == nullptr) return refuse("that pane is no longer on screen");
  workspace::Tab* tb = tabHoldingPane(b);
  if (tb == nullptr) return refuse("the pane it was swapped with is no longer on screen");
  if (ta == tb) {
    if (!ta->Tree->SwapPanes(a, b)) return refuse("that swap is not possible");
    landOn(ta, a);
    return {};
  }
  // Across tabs only the ids in the two leaves are exchanged, so both trees keep their shape. A
  // focus on either leaf stays with the place and must take the id now standing there.
  ta->Tree->Find(a)->Pane = b;
  tb->Tree->Find(b)->Pane = a;
  if (ta->Focus == a) ta->Focus = b;
  if (tb->Focus == b) tb->Focus = a;
  landOn(tb, a);
  return {};
}

base::Status Workspace::MovePaneDir(layout::Direction d) {
  workspace::Tab* t = CurrentTab();
  if (t == nullptr || !t->Tree || t->Focus.empty()) return refuse("no pane is focused");
  if (t->Zoom) {
    std::function<std::string(std::string_view)> how;
    {
      // The namer is copied under the lock and called after its release, so the callback does not
      // run with ops_mu_ held.
      std::lock_guard lock(ops_mu_);
      how = action_namer_;
    }
    std::string action = how ? how("zoomPane") : std::string("zoomPane");
    return base::Unexpected(
        base::Errorf("a zoomed pane fills the tab; unzoom it first with {}", action));
  }
  const std::string focus = t->Focus;
  t->Tree->Compute(kVirtualArea);
  std::string other = t->Tree->Neighbor(focus, d);
  // Reversing the last key move goes back to the pane it was swapped with, not to whichever
  // neighbour the layout gives. Say C stands below B, right of a tall A: moving C left swaps it
  // with A, and moving right again could find B, but the record says A. It counts only for the
  // same tab and pane while the order is unchanged.
  if (last_key_move_ && last_key_move_->tab == t->ID && last_key_move_->pane == focus &&
      d == opposite(last_key_move_->dir) && paneOrder(*t) == last_key_move_->order) {
    other = last_key_move_->other;
  }
  if (other.empty()) return refuse("there is no pane that way");
  if (auto st = SwapPanes(focus, other); !st) return st;
  // Recorded after the swap, so the order kept is the one the next key press should find. A
  // refused swap leaves the earlier record standing.
  last_key_move_ = keyMove{t->ID, focus, other, d, paneOrder(*t)};
  return {};
}

base::Status Workspace::MovePaneToTab(const std::string& pane, const std::string& tab) {
  if (!Pane(pane)) return refuse("that pane is no longer open");
  workspace::Tab* into = Tab(tab);
  if (into == nullptr) return refuse("that tab is no longer open");
  // Already there: success, with focus and zoom untouched.
  if (tabHoldingPane(pane) == into) return {};
  // Chosen before the pane is detached, so a refusal for lack of an anchor leaves the source tab
  // whole.
  std::string anchor = focusOrFirst(*into);
  if (anchor.empty()) return refuse("that tab has no panes to place it beside");
  detachPane(pane);
  if (!into->Tree->InsertBeside(anchor, pane, layout::Edge::kRight)) {
    return refuse("that move is not possible");
  }
  landOn(into, pane);
  return {};
}

base::Status Workspace::MovePaneToNewTab(const std::string& pane) {
  if (!Pane(pane)) return refuse("that pane is no longer open");
  workspace::Tab* from = tabHoldingPane(pane);
  if (from == nullptr) return refuse("that pane is no longer on screen");
  // Past this check detachPane leaves the source tab at least one pane, so the tab survives and
  // its id can still be found below.
  if (from->Tree->Count() <= 1) return refuse("that pane already has a tab to itself");
  const std::string from_id = from->ID;
  const std::string root = from->Root;
  detachPane(pane);
  std::unique_ptr<workspace::Tab> t = tabHolding(pane, root);
  if (!t) return refuse("that pane is no longer open");
  // Taken before the insert moves ownership into tabs_ and leaves t empty.
  workspace::Tab* made = t.get();
  size_t at = indexOf(tabs_, from_id);
  at = at == tabs_.size() ? tabs_.size() : at + 1;
  tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(at), std::move(t));
  landOn(made, pane);
  return {};
}

base::Status Workspace::TilePanes() {
  workspace::Tab* t = CurrentTab();
  if (t == nullptr || !t->Tree) return refuse("there is no tab to tile");
  if (t->Tree->Count() < 2) return refuse("there is nothing to tile: this tab has one pane");
  // Tile reads the old tree through a plain pointer; the assignment frees that tree only after the
  // new one has been built.
  t->Tree = layout::Tile(t->Tree.get(), kVirtualArea);
  t->Zoom = false;
  return {};
}

// ---- Tabs ----

base::Status Workspace::mergeTab(const std::string& from_id, const std::string& into_id,
                                 layout::Dir dir, bool first) {
  workspace::Tab* from = Tab(from_id);
  if (from == nullptr) return refuse("that tab is no longer open");
  workspace::Tab* into = Tab(into_id);
  if (into == nullptr) return refuse("the tab it was dropped on is no longer open");
  if (from == into) return refuse("a tab cannot be merged into itself");
  if (!sameProject(from->Root, into->Root)) {
    return refuse("a tab can only be merged into a tab of its own project");
  }
  // Read now, because the tree is about to be moved out of the tab.
  std::string keep = focusOrFirst(*from);
  if (first) {
    into->Tree = layout::Combine(std::move(from->Tree), std::move(into->Tree), dir);
  } else {
    into->Tree = layout::Combine(std::move(into->Tree), std::move(from->Tree), dir);
  }
  // The move left this tab without a tree; an empty one stands in while unlinkTab works on the
  // tab.
  from->Tree = layout::NewSplit(layout::Dir::kRow);
  from->Focus.clear();
  unlinkTab(from);
  // Comes after unlinkTab, which may have made a neighbouring tab active; this makes the merged
  // tab the active one.
  landOn(into, keep.empty() ? into->Focus : keep);
  return {};
}

base::Status Workspace::MergeTabsInProject(const std::string& tab, layout::Dir dir) {
  workspace::Tab* t = Tab(tab);
  if (t == nullptr) return refuse("that tab is no longer open");
  std::vector<std::string> bar;
  // Ids are collected instead of pointers, since every merge destroys a tab.
  for (workspace::Tab* b : barOf(t->Root)) bar.push_back(b->ID);
  auto pos = std::find(bar.begin(), bar.end(), tab);
  if (pos == bar.end() || bar.size() < 2) return refuse("there is no other tab to merge in");
  const std::string remembered = t->Focus;
  const size_t at = static_cast<size_t>(pos - bar.begin());
  // Goes outwards from the tab so that the bar's order survives. With p, q, T, r and T kept, q is
  // put in front first, then p, giving p q T; the second loop then adds r behind.
  for (size_t i = at; i-- > 0;) {
    if (auto st = mergeTab(bar[i], tab, dir, true); !st) return st;
  }
  for (size_t i = at + 1; i < bar.size(); ++i) {
    if (auto st = mergeTab(bar[i], tab, dir, false); !st) return st;
  }
  t = Tab(tab);
  if (t == nullptr) return {};
  // Each merge moved the focus to a pane of the merged tab, so the focus from before the merges is
  // put back if it is still in the tree.
  bool kept = !remembered.empty() && t->Tree && t->Tree->Find(remembered) != nullptr;
  landOn(t, kept ? remembered : t->Focus);
  return {};
}

base::Status Workspace::MoveTab(const std::string& tab, const std::string& before) {
  size_t from = indexOf(tabs_, tab);
  if (from == tabs_.size()) return refuse("that tab is no longer open");
  if (tab == before) return {};
  const std::string root = tabs_[from]->Root;
  if (!before.empty()) {
    size_t b = indexOf(tabs_, before);
    if (b == tabs_.size()) return refuse("the tab it was dropped before is no longer open");
    if (!sameProject(root, tabs_[b]->Root)) {
      return refuse("a tab can only be reordered within its own project");
    }
  }
  std::unique_ptr<workspace::Tab> moving = std::move(tabs_[from]);
  tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(from));
  size_t at = tabs_.size();
  if (!before.empty()) {
    // Looked up again because the erase may have shifted it: moving A before C in A B C finds C at
    // 1, not 2, and gives B A C.
    at = indexOf(tabs_, before);
  } else {
    // An empty before means the end of the project: just after its last remaining tab, or at the
    // very end when no other tab of it is left.
    for (size_t i = tabs_.size(); i-- > 0;) {
      if (sameProject(root, tabs_[i]->Root)) {
        at = i + 1;
        break;
      }
    }
  }
  tabs_.insert(tabs_.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
  return {};
}

}  // namespace quillmoor::workspace
