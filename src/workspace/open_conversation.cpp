// Opening a conversation an agent stored earlier: the pane that holds it is
// shown, or a new agent pane resumes it in a new tab of the active project.

#include <algorithm>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"
#include "store/prefs.h"
#include "workspace/internal.h"
#include "workspace/projects_internal.h"

namespace quillmoor::workspace {

base::Status Workspace::OpenConversationAs(const std::string& id, const std::string& cwd,
                                           const std::string& title, const std::string& agent,
                                           const std::optional<KnownBranch>& known) {
  if (id.empty()) return base::Unexpected(base::Error::New("no conversation given"));
  // The id names the agent's transcript file: only a plain file name passes.
  if (!IsConversationID(id)) {
    return base::Unexpected(base::Errorf("{} is not a conversation", base::Quote(id)));
  }

  for (const auto& t : tabs_) {
    if (!t->Tree) continue;
    for (const auto& pid : t->Tree->Panes()) {
      if (!Pane(pid) || ConversationOf(pid) != id) continue;
      SelectTab(t->ID);
      t->Focus = pid;
      wake();
      return {};
    }
  }

  // The agent is found before anything is taken down, so that a refusal
  // leaves the workspace as it was.
  auto cat = agents();
  std::vector<const agent::Spec*> candidates;
  if (!agent.empty()) {
    if (const auto* s = cat->Find(agent)) candidates.push_back(s);
  }
  if (const auto* s = cat->Find("claude")) candidates.push_back(s);
  for (const auto& s : cat->Specs) candidates.push_back(&s);
  const agent::Spec* found = nullptr;
  // Only an agent that can resume it: another would start afresh.
  for (const auto* s : candidates) {
    if (s->Caps.Resume && transcriptExists(id, *s)) {
      found = s;
      break;
    }
  }
  if (found == nullptr) {
    return base::Unexpected(base::Error::New("that conversation is no longer stored"));
  }

  // A pane's id names its own files (its settings, its hooks) and is of the
  // form this program makes; a conversation whose id is of another form the
  // agent's store uses is held by a pane of a fresh id, as its conversation,
  // so that the pane and its conversation are both kept at the next start.
  std::string pane_id = isOwnID(id) ? id : base::NewUUID();
  if (pane_id == id && Pane(id)) {
    if (tabHoldingPane(id) != nullptr) {
      pane_id = base::NewUUID();
    } else {
      destroyPane(id);
    }
  }

  std::string dir = cwd.empty() ? active_root_ : cwd;
  auto p = std::make_shared<workspace::Pane>();
  p->ID = pane_id;
  p->Kind = session::KindAgent;
  p->Agent = found->ID;
  p->Cwd = dir;
  p->Name = base::BaseName(dir);
  p->Root = projectForOr(dir, active_root_);
  p->Branch = branchFor(dir, known);
  p->AutoReview = store::ReadPrefsOrDefaults(nullptr).autoReviewDefault;
  if (pane_id != id) p->Conversation = id;
  {
    std::unique_lock lock(mu_);
    panes_[p->ID] = p;
  }
  startPane(p, true);

  auto t = std::make_unique<workspace::Tab>();
  t->ID = base::NewUUID();
  t->Root = active_root_;
  t->Title = title.empty() ? "resumed" : title;
  t->Tree = layout::NewLeaf(p->ID);
  t->Focus = p->ID;
  if (workspace::Tab* cur = CurrentTab()) last_tab_[cur->Root] = cur->ID;
  active_tab_ = t->ID;
  tabs_.push_back(std::move(t));
  wake();
  return {};
}

}  // namespace quillmoor::workspace
