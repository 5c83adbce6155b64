// Saved layouts: every open project's tabs, split trees and panes written to
// its layout file and brought back at the next start, repaired on the way in,
// with the restored panes started by a small pool of workers.

#include <algorithm>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "gitx/workers.h"
#include "store/layout.h"
#include "store/prefs.h"
#include "store/projects.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

namespace {

// Turns open tabs into store records and back. Saving walks each tree with encodeNode, which drops
// leaves whose pane is gone and splits left empty. Restoring reads the branches first, lets
// decodeNode build the panes and register them in panes_, and starts programs only once the
// project's tabs are in tabs_, or hands them to defer_launch_. A pane that belongs to another
// project makes decodeNode open that one too, so a restore can run inside another. Failures gather
// in restore_errs_ until RestoreErrors takes them.
constexpr size_t kMaxWorkers = 8;
constexpr int64_t kMaxSavedSize = 4096;
constexpr int kMinCols = 80;
constexpr int kMinRows = 24;

std::string dirName(layout::Dir d) { return d == layout::Dir::kColumn ? "v" : "h"; }
// Any word but "v" reads as a row, so an unknown direction still yields a usable split.
layout::Dir parseDir(std::string_view s) {
  return s == "v" ? layout::Dir::kColumn : layout::Dir::kRow;
}
std::string kindName(session::Kind k) { return k == session::KindShell ? "shell" : "agent"; }
// Any word but "shell" reads as an agent.
session::Kind parseKind(std::string_view s) {
  return s == "shell" ? session::KindShell : session::KindAgent;
}

// Runs fn for every item on at most kMaxWorkers jobs of the instance's worker
// pool at once, and returns when all are done. The waiting thread runs what
// no worker took, so a full pool slows the restore and never stalls it.
template <typename T, typename Fn>
void forEachPooled(const gitx::Submitter& pool, const std::vector<T>& items, Fn fn) {
  if (items.empty()) return;
  if (items.size() == 1) {
    fn(items.front());
    return;
  }
  gitx::TaskGroup::ForEach(pool, items.size(), kMaxWorkers, [&](size_t i) { fn(items[i]); });
}

// Collects each folder once, so panes sharing a checkout cost one branch read between them.
void paneDirs(const store::Node& n, std::vector<std::string>& out) {
  if (n.Pane) {
    if (!n.Pane->Cwd.empty() && std::find(out.begin(), out.end(), n.Pane->Cwd) == out.end()) {
      out.push_back(n.Pane->Cwd);
    }
    return;
  }
  for (const auto& c : n.Children) paneDirs(c, out);
}

std::map<std::string, std::string> branchesOf(const gitx::Submitter& pool,
                                              const std::vector<std::string>& dirs) {
  std::map<std::string, std::string> out;
  std::mutex mu;
  forEachPooled(pool, dirs, [&](const std::string& d) {
    // The branch is read before the mutex is taken; holding it here would make the pooled reads
    // run one after another.
    std::string b = branchOf(d);
    std::lock_guard lk(mu);
    out[d] = std::move(b);
  });
  return out;
}

}  // namespace

// Each restoreProject call has its own, so a project opened in the middle of another's restore
// keeps its own branches, launch list and notes.
struct Workspace::restoreContext {
  std::map<std::string, std::string> branches;  // folder -> current branch
  std::vector<PaneRef> launch;                  // in tree order
  bool auto_review_default = false;
  std::string file;  // the root whose layout is read, for notes
};

// ---- Saving ----

std::optional<store::Node> Workspace::encodeNode(const layout::Node* n,
                                                 const std::string& root) const {
  if (n == nullptr) return std::nullopt;
  if (!n->IsLeaf()) {
    store::Node out;
    out.Dir = dirName(n->Dir);
    out.Weight = n->Weight;
    for (const auto& c : n->Children) {
      if (auto e = encodeNode(c.get(), root)) out.Children.push_back(std::move(*e));
    }
    // A split whose panes are all gone is dropped too, which can empty its parent in turn, up to a
    // tab saved without a tree.
    if (out.Children.empty()) return std::nullopt;
    return out;
  }
  PaneRef p = Pane(n->Pane);
  if (!p) return std::nullopt;
  store::Pane sp;
  {
    std::shared_lock lock(mu_);
    sp.ID = p->ID;
    sp.Kind = kindName(p->Kind);
    sp.Cwd = p->Cwd;
    sp.Name = p->Name;
    sp.Agent = p->Agent;
    sp.Model = p->Model;
    sp.Routed = p->Routed;
    sp.RoutedFrom = p->RoutedFrom;
    sp.RoutedFromAgent = p->RoutedFromAgent;
    sp.Task = p->Task;
    sp.BatonID = p->BatonID;
    sp.Role = p->Role;
    // Written only when it differs from the project being saved; decodeNode puts the project's
    // root back where this is empty.
    if (!p->Root.empty() && !sameDir(p->Root, root)) sp.Root = p->Root;
    std::string conv = conversationOf(*p);
    // Left out when it equals the pane id, since conversationOf falls back to that id anyway.
    if (conv != p->ID) sp.Conversation = conv;
    sp.Cols = p->Cols;
    sp.Rows = p->Rows;
    sp.Parent = p->Parent;
    sp.Locked = p->Locked;
    sp.Recording = p->Recording;
    sp.AutoReview = p->AutoReview;
  }
  // The saved transport counts even without a runtime, so a structured pane that failed to start
  // is still saved as structured.
  bool structured = p->savedTransport == kTransportStructured;
  if (!structured) {
    if (auto rt = storedRuntime(*p)) structured = rt->Transport() == kTransportStructured;
  }
  if (structured) {
    sp.Transport = std::string(kTransportStructured);
    std::optional<AgentSession> open;
    if (auto rt = storedRuntime(*p)) open = rt->Session();
    // A live runtime's session wins. Without one, the session read from the file is written back,
    // so a pane that never started does not lose it.
    if (!open) open = p->savedSession;
    if (open && !open->ID.empty()) {
      sp.AgentSession = open->ID;
      sp.AgentSessionAdapter = open->Adapter;
    }
  }
  store::Node out;
  out.Pane = std::move(sp);
  out.Weight = n->Weight;
  return out;
}

base::Status Workspace::SaveProject(const std::string& root) {
  store::State st;
  std::optional<int64_t> first, second;
  auto it = last_tab_.find(root);
  for (const auto& t : tabs_) {
    if (t->Root != root) continue;
    // The index counts this project's tabs only. With tabs of projects A, B, A and the third one
    // active, A is saved with Active 1, not 2.
    int64_t idx = static_cast<int64_t>(st.Tabs.size());
    if (!first && t->ID == active_tab_) first = idx;
    if (!second && it != last_tab_.end() && t->ID == it->second) second = idx;
    store::Tab saved;
    saved.Title = t->Title;
    saved.Focus = t->Focus;
    saved.Root = encodeNode(t->Tree.get(), root);
    saved.Named = t->Named;
    saved.Auto = t->auto_;
    st.Tabs.push_back(std::move(saved));
  }
  int64_t n = static_cast<int64_t>(st.Tabs.size());
  if (first) {
    st.Active = *first;
  } else if (second) {
    st.Active = *second;
  } else if (n > 0) {
    // Nothing of the project is on show: keep the tab the file had.
    auto prev = store::Peek(root);
    // The old index is held within the present tabs: 4 in the file with three tabs left becomes 2.
    if (prev && *prev && (*prev)->Active > 0) st.Active = std::min((*prev)->Active, n - 1);
  }
  // Tells restoreProject to take a missing Named flag at its word instead of working it out from
  // the title.
  st.HandNames = true;
  return store::Save(root, st);
}

base::Status Workspace::SaveLayouts() {
  std::vector<base::Error> errs;
  // A project that fails to save does not keep the others from being saved; the errors are joined
  // at the end.
  for (const auto& r : open_roots_) {
    if (auto st = SaveProject(r); !st) errs.push_back(base::Errorf("{}: {}", r, st.error()));
  }
  if (base::Error e = joinErrors(errs)) return base::Unexpected(e);
  return {};
}

base::Status Workspace::saveLayoutsAnd(bool list) {
  std::vector<base::Error> errs;
  if (auto st = SaveLayouts(); !st) errs.push_back(st.error());
  if (list) {
    if (auto st = SaveSession(); !st) errs.push_back(base::Errorf("open projects: {}", st.error()));
  }
  if (base::Error e = joinErrors(errs)) return base::Unexpected(e);
  return {};
}

base::Status Workspace::SaveAll() { return saveLayoutsAnd(true); }

base::Status Workspace::SaveRunning() {
  // The layouts are written in either case; the condition governs only the list of open projects.
  return saveLayoutsAnd(list_reopened_ && Session() != list_saved_);
}

// ---- Restoring ----

bool Workspace::Restore(base::Error* failure) {
  // The result says whether at least one tab came back. Failures are reported apart from it, as
  // some panes may be left out of a restore that succeeds.
  bool restored = restoreProject(active_root_) > 0;
  base::Error err = RestoreErrors();
  if (failure != nullptr) *failure = err;
  return restored;
}

base::Error Workspace::RestoreErrors() {
  base::Error e = joinErrors(restore_errs_);
  // Taking the errors empties the list, so each is reported once.
  restore_errs_.clear();
  return e;
}

void Workspace::launch(const std::vector<PaneRef>& panes) {
  // Agents are started with resume set and shells without. startPane still begins anew when the
  // agent cannot resume or has no transcript.
  forEachPooled(opts_.git_workers, panes, [this](const PaneRef& p) { startPane(p, p->IsAgent()); });
}

void Workspace::ensureProjectOpen(const std::string& root) {
  if (root.empty() || OpenRootFor(root).second) return;
  if (std::find(opening_.begin(), opening_.end(), root) != opening_.end()) return;
  // A pane whose project folder is gone is still restored; only its project is not opened.
  if (!base::IsDir(root)) return;
  opening_.push_back(root);
  // The root is entered in both lists before the restore, because the panes decoded there name
  // this same root and would otherwise open it again without end.
  open_roots_.push_back(root);
  ensureGroup(root);
  (void)store::TouchRecent(root);
  restoreProject(root);
  opening_.erase(std::find(opening_.begin(), opening_.end(), root));
}

namespace {

// Whether s is a title the tab would carry on its own: a name of one of its
// agent panes, or, with an agent pane in it, its project's folder name.
bool isOpenAutoTitle(const Workspace& w, const workspace::Tab& t, const std::string& s) {
  if (!t.Tree) return false;
  bool any_agent = false;
  for (const auto& id : t.Tree->Panes()) {
    auto p = w.Pane(id);
    if (!p || !p->IsAgent()) continue;
    any_agent = true;
    if (p->Name == s) return true;
  }
  return any_agent && s == base::BaseName(t.Root);
}

}  // namespace

// Returns null for whatever cannot be restored, and the parent split simply goes without it.
std::unique_ptr<layout::Node> Workspace::decodeNode(const store::Node& saved,
                                                    const std::string& root, restoreContext& ctx) {
  if (!saved.Pane) {
    auto split = layout::NewSplit(parseDir(saved.Dir));
    split->Weight = saved.Weight > 0 ? saved.Weight : 1;
    for (const auto& c : saved.Children) {
      if (auto d = decodeNode(c, root, ctx)) split->Children.push_back(std::move(d));
    }
    if (split->Children.empty()) return nullptr;
    if (split->Children.size() == 1) {
      auto only = std::move(split->Children.front());
      // The lone child takes the split's place among its siblings, so it takes the split's weight
      // as well: a child of weight 3 in a split of weight 1 ends with 1.
      only->Weight = split->Weight;
      return only;
    }
    return split;
  }
  const store::Pane& sp = *saved.Pane;
  if (sp.ID.empty() || sp.Cwd.empty()) return nullptr;
  // Pane and conversation ids name files (settings, transcripts): a form
  // this program does not make loses the pane, not the layout.
  std::string pane_id = sp.ID;
  std::string conversation = sp.Conversation;
  // A conversation resumed with an id of another form once became its pane's
  // id; such a pane keeps the conversation under a pane id of this program's.
  if (!isOwnID(pane_id) && conversation.empty() && IsConversationID(pane_id)) {
    conversation = pane_id;
    pane_id = base::NewUUID();
  }
  if (!isOwnID(pane_id) || (!conversation.empty() && !IsConversationID(conversation))) {
    restore_errs_.push_back(base::Errorf(
        "a pane of the saved layout for {} was left out, as its id {} is not one Quillmoor makes",
        ctx.file, base::Quote(isOwnID(pane_id) ? conversation : pane_id)));
    return nullptr;
  }
  auto p = std::make_shared<workspace::Pane>();
  p->ID = pane_id;
  p->Kind = parseKind(sp.Kind);
  p->Cwd = sp.Cwd;
  p->Name = sp.Name.empty() ? base::BaseName(sp.Cwd) : sp.Name;
  p->Agent = sp.Agent;
  p->Model = sp.Model;
  p->Routed = sp.Routed;
  p->RoutedFrom = sp.RoutedFrom;
  p->RoutedFromAgent = sp.RoutedFromAgent;
  p->Task = sp.Task;
  p->BatonID = sp.BatonID;
  p->Role = sp.Role;
  p->Root = sp.Root.empty() ? root : sp.Root;
  p->Conversation = conversation;
  p->Parent = sp.Parent;
  p->Locked = sp.Locked;
  p->Recording = sp.Recording;
  p->savedTransport = sp.Transport;
  if (!sp.AgentSession.empty()) {
    p->savedSession = AgentSession{.Adapter = sp.AgentSessionAdapter, .ID = sp.AgentSession};
    // Lets the first start reopen the saved session; startPane clears the flag, so a later restart
    // begins a new one.
    p->loadPending = true;
  }
  p->AutoReview = sp.AutoReview.value_or(ctx.auto_review_default);
  // Both numbers must be from 1 to 4096 or neither is used, and startPane then falls back to its
  // default size. Small sizes are raised: 60 by 30 becomes 80 by 30.
  if (sp.Cols >= 1 && sp.Cols <= kMaxSavedSize && sp.Rows >= 1 && sp.Rows <= kMaxSavedSize) {
    p->Cols = std::max(static_cast<int>(sp.Cols), kMinCols);
    p->Rows = std::max(static_cast<int>(sp.Rows), kMinRows);
  }
  if (auto it = ctx.branches.find(sp.Cwd); it != ctx.branches.end()) p->Branch = it->second;

  // Must come before the lock: opening a project decodes its panes, which take mu_ themselves.
  ensureProjectOpen(p->Root);
  {
    std::unique_lock lock(mu_);
    // The first pane with an id wins. Looking and inserting under one lock keeps a repeated id, in
    // this file or another project's, from replacing a registered pane or being launched twice.
    if (panes_.contains(p->ID)) return nullptr;
    panes_[p->ID] = p;
  }
  ctx.launch.push_back(p);
  auto leaf = layout::NewLeaf(p->ID);
  leaf->Weight = saved.Weight > 0 ? saved.Weight : 1;
  return leaf;
}

// Returns the number of tabs brought back: 0 for a missing, empty or unreadable layout, or one
// with no usable pane.
int Workspace::restoreProject(const std::string& root) {
  auto loaded = store::Load(root);
  if (!loaded) {
    restore_errs_.push_back(base::Errorf(
        "the saved layout for {} could not be read, so it opens without it; the file is kept, and "
        "moved aside rather than written over when the layout is next saved: {}",
        root, loaded.error()));
    return 0;
  }
  if (!*loaded || (*loaded)->Tabs.empty()) return 0;
  const store::State& st = **loaded;

  std::vector<std::string> dirs;
  for (const auto& t : st.Tabs) {
    if (t.Root) paneDirs(*t.Root, dirs);
  }
  restoreContext ctx;
  ctx.branches = branchesOf(opts_.git_workers, dirs);
  ctx.auto_review_default = store::ReadPrefsOrDefaults(nullptr).autoReviewDefault;
  ctx.file = root;

  std::string first_id, exact_id, before_id;
  int count = 0;
  for (size_t i = 0; i < st.Tabs.size(); ++i) {
    const store::Tab& saved = st.Tabs[i];
    if (!saved.Root) continue;
    auto tree = decodeNode(*saved.Root, root, ctx);
    if (!tree) continue;
    tree->Flatten();
    auto t = std::make_unique<workspace::Tab>();
    t->ID = base::NewUUID();
    t->Root = root;
    t->Title = saved.Title.empty() ? base::BaseName(root) : saved.Title;
    t->Tree = std::move(tree);
    // Falls back to the first pane when the saved focus is not in the tree, for instance because
    // that pane was dropped.
    t->Focus = t->Tree->Find(saved.Focus) != nullptr && !saved.Focus.empty()
                   ? saved.Focus
                   : t->Tree->Panes().front();
    if (saved.Named) {
      t->Named = true;
      t->auto_ = saved.Auto;
      t->autoOpen = !saved.Auto.empty() && isOpenAutoTitle(*this, *t, saved.Auto);
    } else if (st.HandNames) {
      t->AutoTitle = isOpenAutoTitle(*this, *t, t->Title);
    } else {
      t->AutoTitle = isOpenAutoTitle(*this, *t, t->Title);
      // Without HandNames the file may not say who named the tab, so a title that is neither an
      // automatic one nor what freshTitle gives counts as named by hand.
      if (!t->AutoTitle) t->Named = t->Title != freshTitle(*t).first;
    }
    // The position in the file, skipped tabs included, because Active was saved against that
    // numbering.
    int64_t idx = static_cast<int64_t>(i);
    if (first_id.empty()) first_id = t->ID;
    if (idx == st.Active) exact_id = t->ID;
    if (idx <= st.Active) before_id = t->ID;
    tabs_.push_back(std::move(t));
    ++count;
  }

  // With a list set, the caller starts the panes later; otherwise launch returns once every start
  // has been tried.
  if (defer_launch_ != nullptr) {
    defer_launch_->insert(defer_launch_->end(), ctx.launch.begin(), ctx.launch.end());
  } else {
    launch(ctx.launch);
  }
  if (count == 0) return 0;
  // Prefers the saved tab, then the nearest restored one before it, then the first. With Active 2
  // and only tabs 0, 1 and 3 restored, tab 1 is shown. A project opened during decoding has set
  // active_tab_ to its own tab by now, so this assignment comes last.
  active_tab_ = !exact_id.empty() ? exact_id : !before_id.empty() ? before_id : first_id;
  last_tab_[root] = active_tab_;
  return count;
}

}  // namespace quillmoor::workspace
