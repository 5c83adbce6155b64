// Gathering a pane's context: where it runs, its role, the panes beside it,
// the team and the board, as one plain value taken at one moment.
#include "workspace/context.h"

#include <algorithm>

#include "agent/catalog.h"
#include "base/text.h"
#include "base/utf8.h"
#include "baton/store.h"
#include "help/actions.h"
#include "tasks/board.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"
#include "workspace/team_state.h"
#include "workspace/wake.h"

namespace quillmoor::workspace {

namespace {

// The status word a sibling is described by; exited ones are never listed.
std::string siblingStatus(session::Status st) {
  switch (st) {
    case session::Status::kStarting:
      return "starting";
    case session::Status::kWorking:
      return "working";
    case session::Status::kWaiting:
      return "waiting";
    case session::Status::kBlocked:
      return "blocked";
    case session::Status::kIdle:
      return "idle";
    // ContextOf drops exited panes before it asks for a word, so kExited would land here along
    // with any status that has no case of its own.
    default:
      return "unknown";
  }
}

}  // namespace

std::string how(std::string_view action) {
  const help::Key* k = help::FindAction(action);
  if (k == nullptr) return std::string(action);
  return k->Name() + (k->keys.empty() ? std::string(" (command palette)") : " (" + k->keys + ")");
}

std::string shellWord(std::string_view text) {
  // Inside double quotes a POSIX shell still acts on $, backtick and the double quote, and turns
  // two backslashes into one. Text holding any of these goes in single quotes, where every
  // character stands for itself.
  if (text.find_first_of("$`\"") != std::string_view::npos ||
      text.find("\\\\") != std::string_view::npos) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') {
        // A single quote cannot appear inside single quotes, so this closes the string, adds an
        // escaped quote and opens it again: it's $5 becomes 'it'\''s $5'.
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }
  if (text.empty()) return "";
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == ':' || c == '/' || c == '\\';
  });
  if (plain) return std::string(text);
  return "\"" + std::string(text) + "\"";
}

// Each run of whitespace, line breaks included, becomes one space, and leading whitespace adds
// nothing because joined is still empty. The limit n counts characters, not bytes, and the
// ellipsis comes on top of it, so a cut result can be n + 1 characters long.
std::string oneLine(std::string_view text, size_t n) {
  std::string joined;
  size_t i = 0;
  while (i < text.size()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(text.substr(i), &size);
    // Moves on by at least one byte, since a decoded size of 0 would keep the loop on the same
    // spot forever.
    if (size == 0) size = 1;
    if (base::utf8::IsSpace(r)) {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined.append(text.substr(i, size));
    }
    i += size;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  if (base::utf8::RuneCount(joined) <= n) return joined;
  return base::TrimSpace(base::utf8::CutRunes(joined, n)) + "…";
}

std::string Sibling::describe() const {
  std::string out = base::Quote(Name);
  // A tab titled like the pane, ignoring case, would only repeat the name, so it is left out.
  if (!Tab.empty() && !base::utf8::EqualFold(Tab, Name)) out += " in the tab " + base::Quote(Tab);
  if (Shell) {
    out += " (a shell, not an agent)";
  } else {
    std::string agent = Agent;
    // The model is shown only after an agent name; a model without an agent is dropped.
    if (!Agent.empty() && !Model.empty()) agent += " · " + Model;
    if (!agent.empty()) out += " running " + agent;
  }
  if (!Branch.empty()) out += " on branch `" + Branch + "`";
  if (SameCheckout) {
    out += " in the same directory as you";
  } else if (!Repo.empty()) {
    out += " in " + Repo + ", in `" + Cwd + "`";
  } else {
    out += " in `" + Cwd + "`";
  }
  if (!Shell) out += " — " + Status;
  if (!Task.empty()) out += "; working on: " + oneLine(Task, 160);
  return out;
}

std::pair<tasks::Counts, bool> Workspace::TaskCounts(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p || !p->IsAgent()) return {{}, false};
  std::string root = RootOf(pane);
  // All folders of a group count against the board of its primary folder; without a group or a
  // primary, the pane's own root is used. The false in the result marks counts that could not be
  // had, as opposed to counts of zero.
  if (const store::ProjectGroup* g = groupOf(root); g != nullptr && !g->Primary.empty()) {
    root = g->Primary;
  }
  tasks::Actor actor{.Pane = p->ID, .Role = p->Role, .Name = p->Name, .User = false};
  auto counts = BoardOf(root)->Count(actor);
  if (!counts) return {{}, false};
  return {*counts, true};
}

// The result is false only when the pane does not exist. Other gaps, such as no git data, no tab
// or no group, leave their fields empty or at their defaults.
std::pair<PaneContext, bool> Workspace::ContextOf(const std::string& pane) {
  PaneRef p = Pane(pane);
  if (!p) return {PaneContext{}, false};
  PaneContext c;
  c.Taken = clock_.Now();
  c.PaneID = p->ID;
  c.PaneName = p->Name;
  c.Shell = !p->IsAgent();
  c.Cwd = p->Cwd;
  if (auto git = GitOf(pane)) c.Branch = git->Branch;
  c.Task = p->Task;
  c.Baton = p->BatonID;
  c.CanSpawn = !api_.base.empty();
  c.SpawnCommand = spawn_cmd_;
  if (!c.Baton.empty()) {
    if (auto store = baton::Open()) c.BatonPath = store->Path(c.Baton);
  }

  std::shared_ptr<agent::Catalog> cat = agents();
  // A role the catalog lacks still fills Role and Roles but leaves RoleKnown false, so the two
  // cases stay distinguishable.
  if (!p->Role.empty() && p->IsAgent()) {
    c.Role = p->Role;
    for (const agent::Role& r : cat->Roles) c.Roles.push_back(r.ID);
    for (const agent::Role& r : cat->Roles) {
      if (r.ID != c.Role) continue;
      c.RoleKnown = true;
      c.RoleName = r.Name;
      c.RoleBriefing = r.Briefing;
      c.RoleWorktree = r.Worktree;
      c.RoleSpawns = r.Spawns;
      c.RolePlain = r.Plain;
      break;
    }
  }

  // Stays null when no tab's tree holds the pane; the sibling grouping below then treats every
  // pane as being in another tab.
  const workspace::Tab* own_tab = nullptr;
  for (const auto& t : tabs_) {
    if (t->Tree && t->Tree->Find(pane) != nullptr) {
      own_tab = t.get();
      c.Tab = t->Title;
      c.TabPanes = static_cast<int>(t->Tree->Panes().size());
      break;
    }
  }

  c.ProjectRoot = rootOf(*p);
  std::vector<store::ProjectGroup*> groups = groupsInOrder();
  std::map<std::string, std::string> names = groupDisplayNames(groups);
  const store::ProjectGroup* own_group = groupOf(c.ProjectRoot);
  c.ProjectName = base::BaseName(c.ProjectRoot);
  if (own_group != nullptr) {
    if (auto it = names.find(own_group->ID); it != names.end()) c.ProjectName = it->second;
  }
  c.RepoName = repoLabel(c.ProjectRoot);
  // Both flags stay false when the pane sits in the root itself. With the root /src/app,
  // /src/app/ui is a subdirectory and /src/app-fix counts as a worktree.
  if (!c.ProjectRoot.empty() && !sameDir(c.Cwd, c.ProjectRoot)) {
    c.Subdirectory = underDir(c.Cwd, c.ProjectRoot);
    c.Worktree = !c.Subdirectory;
  }

  // The siblings, in four groups: same folder in this tab, same folder in
  // another tab, another folder in this tab, the rest.
  std::vector<Sibling> sorted[4];
  for (const auto& t : tabs_) {
    if (!t->Tree) continue;
    for (const std::string& id : t->Tree->Panes()) {
      if (id == pane) continue;
      PaneRef q = Pane(id);
      if (!q) continue;
      // A pane's own root wins over that of its tab, so one tab can hold panes of different
      // projects.
      std::string folder = !q->Root.empty() ? q->Root : t->Root;
      const store::ProjectGroup* g = groupOf(folder);
      // Siblings are matched by group, not by folder; a pane outside any group therefore gets
      // none.
      if (own_group == nullptr || g == nullptr || g->ID != own_group->ID) continue;
      session::Status st = PaneStatus(q).first;
      if (st == session::Status::kExited) continue;
      Sibling s;
      s.Name = q->Name;
      s.Tab = t->Title;
      s.Cwd = q->Cwd;
      if (auto git = GitOf(id)) s.Branch = git->Branch;
      s.Status = siblingStatus(st);
      s.Shell = !q->IsAgent();
      s.Task = q->Task;
      if (!s.Shell) {
        s.Agent = q->Agent;
        s.Model = q->Model;
      }
      s.SameCheckout = sameDir(q->Cwd, c.Cwd);
      if (std::string repo = repoLabel(folder); repo != c.RepoName) s.Repo = repo;
      bool in_tab = own_tab != nullptr && own_tab->ID == t->ID;
      // A pane in the same folder but another tab gets 1, one in this tab but another folder gets
      // 2. A shared folder thus outranks a shared tab.
      int group = s.SameCheckout ? (in_tab ? 0 : 1) : (in_tab ? 2 : 3);
      sorted[group].push_back(std::move(s));
    }
  }
  for (auto& g : sorted) {
    for (auto& s : g) c.Siblings.push_back(std::move(s));
  }
  // The groups were joined nearest first, so the cut takes the most distant panes: of 13 siblings,
  // 10 stay and SiblingsOmitted is 3.
  if (c.Siblings.size() > kMaxSiblings) {
    c.SiblingsOmitted = static_cast<int>(c.Siblings.size() - kMaxSiblings);
    c.Siblings.resize(kMaxSiblings);
  }

  for (const store::ProjectGroup* g : groups) {
    if (own_group != nullptr && g->ID == own_group->ID) continue;
    c.OtherProjects.push_back(names[g->ID]);
  }
  std::sort(c.OtherProjects.begin(), c.OtherProjects.end());

  if (PaneStructured(p)) {
    c.Structured = true;
    if (team_->wakeSettings) c.MailText = team_->wakeSettings->WakeText(p->Agent);
  }
  if (!c.Shell && !c.Cwd.empty()) c.KnowledgeDir = knowledgeDir(pane, c.Cwd, c.ProjectRoot);
  if (!c.Shell && !p->Agent.empty()) {
    if (const agent::Spec* spec = cat->Find(p->Agent); spec != nullptr && spec->Caps.Hooks) {
      c.Notified = true;
    }
  }
  // TaskCounts looks the pane up again by its id, and a failed count only leaves HasCounts false.
  if (c.CanSpawn && !c.Shell) {
    std::tie(c.TaskCounts, c.HasCounts) = TaskCounts(pane);
    if (auto roster = Roster(pane); roster && roster->size() >= 2) c.Team = std::move(*roster);
  }
  return {std::move(c), true};
}

std::string Workspace::OpeningPrompt(const std::string& pane, const std::string& text,
                                     std::string_view mode) {
  return openingPrompt(pane, text, mode, nullptr);
}

std::string Workspace::openingPrompt(const std::string& pane, const std::string& text,
                                     std::string_view mode, const PaneContext* taken) {
  // In task mode a blank text goes back unchanged, without a briefing; prompt mode adds one even
  // then. Any other mode returns the text as it came.
  if (mode == agent::kContextTask) {
    if (base::TrimSpace(text).empty()) return text;
  } else if (mode != agent::kContextPrompt) {
    return text;
  }
  PaneContext c;
  if (taken != nullptr) {
    // Works on a copy, because Task is overwritten below and the caller's context must keep its
    // own.
    c = *taken;
  } else {
    auto [now, found] = ContextOf(pane);
    if (!found) return text;
    c = std::move(now);
  }
  // The prompt replaces the pane's recorded task, as OpeningPrompt appends Task after the
  // briefing.
  c.Task = text;
  return c.OpeningPrompt();
}

}  // namespace quillmoor::workspace
