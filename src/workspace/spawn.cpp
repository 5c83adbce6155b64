// Helpers that agents start: which agent a spawn runs, where its pane goes,
// and the limit of open helpers below an agent with the chain that enforces it.

#include <algorithm>
#include <tuple>

#include "base/random.h"
#include "base/utf8.h"
#include "gitx/worktree.h"
#include "store/prefs.h"
#include "workspace/helper_worktree.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"
#include "workspace/provider.h"

namespace quillmoor::workspace {

namespace {

// Starts new panes, either for an asking pane (Spawn) or in a project without one (StartAgentAs).
// Both settle the folder, agent and model, enter the pane in panes_, put it in a tab and only then
// start it; a failed start takes the pane out again. The helper limit counts the panes whose
// ancestor chain holds a given pane, so Spawn sets Parent and Ancestors under the same mu_ lock as
// the count and the insertion.
constexpr size_t kMaxTask = 16384;
// The ancestor walk follows at most this many parent links.
constexpr int kMaxParentLinks = 16;

base::Status taskFits(const std::string& task) {
  if (task.size() <= kMaxTask) return base::Ok();
  return base::Unexpected(base::Errorf(
      "the task is {} characters, too long to start an agent with; save the detail to a file in "
      "the checkout and give the agent a task that points at it",
      base::utf8::RuneCount(task)));
}

}  // namespace

// mu_ must be held, as panes_ is read. The result starts from the list recorded when the pane was
// made and adds what the live Parent links still show, without duplicates. The recorded list
// matters once a pane in between has closed: if a started b and b started c, c holds {a, b}, so it
// still counts below a when b is gone. The link limit also ends the walk if parents form a loop.
std::vector<std::string> Workspace::ancestorsLocked(const workspace::Pane& p) const {
  std::vector<std::string> out = p.Ancestors;
  std::string parent = p.Parent;
  for (int i = 0; i < kMaxParentLinks && !parent.empty(); ++i) {
    if (std::find(out.begin(), out.end(), parent) == out.end()) out.push_back(parent);
    auto it = panes_.find(parent);
    if (it == panes_.end()) break;  // listed, but its own parents are not known
    parent = it->second->Parent;
  }
  return out;
}

// Counts panes at any depth, not just direct children: if a starts b and c, and b starts d, the
// result is 3 for a and 1 for b. mu_ must be held.
int Workspace::helpersBelow(const std::string& pane) const {
  int n = 0;
  for (const auto& [id, p] : panes_) {
    if (id == pane) continue;
    auto up = ancestorsLocked(*p);
    if (std::find(up.begin(), up.end(), pane) != up.end()) ++n;
  }
  return n;
}

// One more helper counts against the asking pane and against each pane above it, so all of them
// need room; a count equal to kMaxHelpers already refuses. An empty or unknown pane has no limit.
// mu_ must be held, shared or exclusive.
base::Status Workspace::helperRoomLocked(const std::string& pane) const {
  if (pane.empty()) return base::Ok();
  auto it = panes_.find(pane);
  if (it == panes_.end()) return base::Ok();
  if (int n = helpersBelow(pane); n >= kMaxHelpers) {
    return base::Unexpected(base::Errorf(
        "this pane already has {} helpers open, the most it may have; close the ones that are "
        "done with `quillmoor close <pane-id>` or wait for them to finish",
        n));
  }
  for (const std::string& up : ancestorsLocked(*it->second)) {
    if (int n = helpersBelow(up); n >= kMaxHelpers) {
      return base::Unexpected(base::Errorf(
          "the agent that started this pane already has {} helpers open below it, the most it "
          "may have; ask it to close the ones that are done",
          n));
    }
  }
  return base::Ok();
}

int Workspace::PanesWorkingIn(const std::string& folder) const {
  std::shared_lock lock(mu_);
  int n = 0;
  for (const auto& [id, p] : panes_) {
    if (underDir(p->Cwd, folder)) ++n;
  }
  return n;
}

base::Status Workspace::HelperRoom(const std::string& pane) const {
  std::shared_lock lock(mu_);
  return helperRoomLocked(pane);
}

std::pair<std::string, std::string> Workspace::spawnPlace(const std::string& from,
                                                          const std::string& folder) {
  PaneRef asker = Pane(from);
  std::string cwd = folder;
  if (cwd.empty()) cwd = asker ? asker->Cwd : active_root_;
  std::string root = asker ? rootOf(*asker) : active_root_;
  return {cwd, root};
}

// Compares the agent and provider the helper would get now with those the baton was approved for,
// since settings can change in between. Without a target there is nothing to compare and the start
// goes on.
base::Status Workspace::checkApproved(const ApprovedTarget* target, const std::string& agent,
                                     const std::string& folder) {
  if (target == nullptr) return base::Ok();
  auto catalog = agents();
  const agent::Spec* spec = nullptr;
  for (const auto& s : catalog->Specs) {
    if (s.ID == agent) {
      spec = &s;
      break;
    }
  }
  if (spec == nullptr) {
    return base::Unexpected(base::Errorf(
        "there is no agent called {} any more, so the baton that was approved for {} was not sent",
        base::Quote(agent), base::Quote(target->Agent)));
  }
  if (spec->ID != target->Agent) {
    return base::Unexpected(base::Errorf(
        "the helper would now run {}, not the agent the baton was approved for ({}): the settings "
        "changed while it was being decided. Nothing was started; ask again",
        spec->Name, target->Agent));
  }
  const std::string now = BatonProviderWith(folder, *spec, target->From, {}, "").first;
  auto host = [](const std::string& p) {
    return p.empty() ? std::string("a company that is not known") : ProviderHost(p);
  };
  // With an approval, the provider must equal the approved one. Without one, the baton may only
  // stay with the provider it came from, so a folder whose settings lead elsewhere is refused.
  if (target->ApprovalRequired) {
    if (now != target->Provider) {
      return base::Unexpected(base::Errorf(
          "the helper would now run for {}, not the company the baton was approved for ({}): the "
          "settings changed while it was being decided. Nothing was started; ask again",
          host(now), host(target->Provider)));
    }
  } else if (now != target->SourceProvider) {
    return base::Unexpected(base::Errorf(
        "the helper would run for {}, and the baton came from {}, with nothing approved for that: "
        "the folder it works in holds settings that change it. Nothing was started",
        host(now), host(target->SourceProvider)));
  }
  return base::Ok();
}

std::pair<std::string, std::string> Workspace::SpawnTarget(const std::string& from,
                                                           const std::string& folder,
                                                           const std::string& agent,
                                                           const std::string& model) {
  auto [cwd, root] = spawnPlace(from, folder);
  return resolveChoice(helperProject(cwd, root), agent, model);
}

base::Result<std::string> Workspace::Spawn(const std::string& from, const SpawnOptions& o) {
  const bool shell = o.Kind == session::KindShell;
  // Refuses before a worktree is made for nothing. It reserves no place; the count that decides is
  // the one taken when the pane is entered.
  if (o.SpawnedByAgent) {
    if (auto st = HelperRoom(from); !st) return base::Unexpected(st.error());
  }
  if (o.Baton && shell) {
    return base::Unexpected(base::Error::New("a baton starts an agent, and a shell is not one"));
  }
  if (!shell && !o.Baton && base::TrimSpace(o.Task).empty()) {
    return base::Unexpected(base::Error::New("a task is required"));
  }
  if (auto st = taskFits(o.Task); !st) return base::Unexpected(st.error());
  PaneRef asker = Pane(from);
  auto [cwd, root] = spawnPlace(from, o.Cwd);
  std::string agent, model;
  if (!shell) {
    std::tie(agent, model) = SpawnTarget(from, o.Cwd, o.Agent, o.Model);
    if (auto spec = AgentSpec(agent); !spec) return base::Unexpected(spec.error());
    if (auto ok = checkApproved(o.Approved ? &*o.Approved : nullptr, agent, cwd); !ok) {
      return base::Unexpected(ok.error());
    }
  }
  std::string top;
  MadeWorktree made;
  if (!o.Branch.empty()) {
    // Taken while cwd is still the original checkout, because cwd moves into the worktree below
    // and DiscardMade is given this root to undo it.
    if (auto t = gitx::Root(cwd)) top = *t;
    auto [m, st] = PrepareWorktreeNew(cwd, o.Branch);
    if (!st) return base::Unexpected(st.error());
    made = std::move(m);
    cwd = made.Path;
  }

  // The first text that is not empty wins. A baton may come without a task, which is why its own
  // title is tried before the folder name.
  std::string title = o.Title;
  if (title.empty()) title = summarisePrompt(o.Task);
  if (title.empty() && o.Baton) title = o.Baton->Title;
  if (title.empty()) title = base::BaseName(cwd);

  auto p = std::make_shared<workspace::Pane>();
  p->ID = base::NewUUID();
  p->Kind = o.Kind;
  p->Cwd = cwd;
  p->Name = base::BaseName(cwd);
  p->Root = helperProject(cwd, root);
  p->Branch = branchFor(cwd, o.Branched);
  p->initial = o.Baton ? o.Baton->Prompt : o.Task;
  p->Task = o.Task;
  if (o.Baton) {
    p->BatonID = o.Baton->ID;
    p->batonPrompt = o.Baton->Prompt;
  }
  p->Role = o.Role;
  // A recording pane gets its recorder at its agent's first lifecycle event.
  p->Recording = o.Record && !shell;
  // A pane that an agent starts takes the stored default and not its asker's setting; unreadable
  // preferences mean off.
  if (o.SpawnedByAgent || !asker) {
    auto prefs = store::ReadPrefs();
    p->AutoReview = prefs && prefs->autoReviewDefault;
  } else {
    std::shared_lock lock(mu_);
    p->AutoReview = asker->AutoReview;
  }
  if (!shell) {
    p->Agent = agent;
    p->Model = model;
    // A choice changed on the way keeps no routing mark.
    if (!o.Routed.empty() && model == o.Model && (o.Agent.empty() || o.Agent == agent)) {
      p->Routed = o.Routed;
      p->RoutedFrom = o.RoutedFrom;
      p->RoutedFromAgent = o.RoutedFromAgent;
    }
  }
  {
    // The count, the parent link and the entry in panes_ share one exclusive lock, so two spawns
    // at the same time cannot both take the last place. Only a pane started by an agent gets a
    // Parent here, so other panes use up no place.
    std::unique_lock lock(mu_);
    if (o.SpawnedByAgent && asker) {
      p->Parent = from;
      p->Ancestors = ancestorsLocked(*asker);
      p->Ancestors.push_back(from);
      // Another helper may have been entered since the first check.
      if (auto st = helperRoomLocked(from); !st) {
        // Released first so that undoing the worktree does not keep others waiting for mu_. The
        // pane was not entered yet, so it needs no removal.
        lock.unlock();
        return base::Unexpected(DiscardMade(top, st.error(), made));
      }
    }
    panes_[p->ID] = p;
  }
  // Placed before it starts: the briefing in an opening prompt names the
  // pane's tab and the panes it shares, which only its place tells.
  placeSpawned(from, o, p->ID, title);
  startPane(p, false);
  if (base::Error err = ErrOf(p)) {
    detachPane(p->ID);
    destroyPane(p->ID);
    return base::Unexpected(err);
  }
  wake();
  return p->ID;
}

base::Result<std::tuple<std::string, std::string, std::string>> Workspace::resolveStartAgent(
    const std::string& root, const std::string& agent, const std::string& model) {
  std::string open = openRootFor(root);
  if (open.empty()) {
    return base::Unexpected(base::Errorf("{} is not an open project", base::BaseName(root)));
  }
  auto [a, m] = resolveChoice(open, agent, model);
  if (auto spec = AgentSpecByID(a); !spec) return base::Unexpected(spec.error());
  return std::tuple<std::string, std::string, std::string>{open, a, m};
}

// Starts an agent with no asking pane: it gets no Parent, so no helper limit applies, and it gets
// a tab of its own. The pane belongs to the project even when folder points elsewhere.
base::Result<std::string> Workspace::StartAgentAs(const std::string& root, const std::string& agent,
                                                  const std::string& model,
                                                  const std::string& folder,
                                                  const std::string& task,
                                                  const std::string& role,
                                                  const std::optional<KnownBranch>& known) {
  if (base::TrimSpace(task).empty()) {
    return base::Unexpected(base::Error::New("a task is required"));
  }
  if (auto st = taskFits(task); !st) return base::Unexpected(st.error());
  auto chosen = resolveStartAgent(root, agent, model);
  if (!chosen) return base::Unexpected(chosen.error());
  const auto& [project, a, m] = *chosen;
  const std::string cwd = folder.empty() ? project : folder;
  std::string title = summarisePrompt(task);
  if (title.empty()) title = base::BaseName(cwd);

  auto p = std::make_shared<workspace::Pane>();
  p->ID = base::NewUUID();
  p->Kind = session::KindAgent;
  p->Cwd = cwd;
  p->Name = base::BaseName(cwd);
  p->Root = project;
  p->Branch = branchFor(cwd, known);
  p->initial = task;
  p->Task = task;
  p->Agent = a;
  p->Model = m;
  p->Role = role;
  auto prefs = store::ReadPrefs();
  p->AutoReview = prefs && prefs->autoReviewDefault;
  {
    std::unique_lock lock(mu_);
    panes_[p->ID] = p;
  }
  // In its tab before it starts, so that its briefing names the tab.
  auto t = std::make_unique<workspace::Tab>();
  t->ID = base::NewUUID();
  t->Root = project;
  t->Title = title;
  t->Tree = layout::NewLeaf(p->ID);
  t->Focus = p->ID;
  tabs_.push_back(std::move(t));
  startPane(p, false);
  if (base::Error err = ErrOf(p)) {
    detachPane(p->ID);
    destroyPane(p->ID);
    return base::Unexpected(err);
  }
  wake();
  return p->ID;
}

// A tab name comes before a tab ID, and an ID before a split of the asking pane; a pane that finds
// no place this way ends in a new tab. The active tab is left as it is.
void Workspace::placeSpawned(const std::string& from, const SpawnOptions& o,
                             const std::string& pane, const std::string& title) {
  workspace::Tab* asker_tab = from.empty() ? nullptr : tabHoldingPane(from);
  // Rebuilds the whole tab as a grid, so its earlier split layout is lost. Zoom ends so that the
  // new pane is visible.
  auto join = [&](workspace::Tab* t) {
    std::vector<std::string> ids = t->Tree ? t->Tree->Panes() : std::vector<std::string>{};
    ids.push_back(pane);
    t->Tree = layout::Grid(ids);
    t->Zoom = false;
    t->Delegated = true;
  };
  // Only tabs marked Spawned are joined, so a tab that merely has the same title is left alone.
  // The first helper of a name finds no match and makes the tab; later ones in the project join
  // it.
  if (!o.TabName.empty()) {
    const std::string project = asker_tab ? asker_tab->Root : active_root_;
    for (const auto& t : tabs_) {
      if (t->Spawned && t->Root == project && base::utf8::EqualFold(t->Title, o.TabName)) {
        join(t.get());
        return;
      }
    }
  } else if (!o.Tab.empty()) {
    if (workspace::Tab* t = Tab(o.Tab)) {
      join(t);
      return;
    }
  }
  // An unmatched tab name skips the split, because the name asks for a tab of its own. Split can
  // also fail, and then the new tab below takes the pane.
  if (o.TabName.empty() && o.Split && asker_tab != nullptr && asker_tab->Tree) {
    if (asker_tab->Tree->Split(from, pane, layout::Dir::kColumn)) {
      asker_tab->Zoom = false;
      return;
    }
  }
  auto t = std::make_unique<workspace::Tab>();
  t->ID = base::NewUUID();
  t->Root = asker_tab ? asker_tab->Root : active_root_;
  t->Title = o.TabName.empty() ? title : o.TabName;
  t->Tree = layout::NewLeaf(pane);
  t->Focus = pane;
  t->Delegated = true;
  t->Spawned = !o.TabName.empty();
  tabs_.push_back(std::move(t));
}

}  // namespace quillmoor::workspace
