// One flat record per pane for the Pane info dialog and Find pane.

#include "workspace/internal.h"

namespace quillmoor::workspace {

// Builds the flat record from four places: the pane, its tab, its runtime and its session. An
// unknown id gives an empty record and false. Fields read under mu_ are copied in two short shared
// sections, with the tab, runtime and session calls outside them, and a shell returns before the
// agent part. Paths come last and only on request, through a function PanePathsFinder prepares;
// AllPaneDetails leaves them out.
std::pair<PaneDetails, bool> Workspace::PaneDetailsOf(const std::string& pane, bool with_paths) {
  auto p = Pane(pane);
  if (!p) return {PaneDetails{}, false};
  PaneDetails d;
  d.ID = p->ID;
  d.Agent = p->IsAgent();
  d.Name = p->Name;
  d.Cwd = p->Cwd;
  d.Root = rootOf(*p);
  {
    std::shared_lock lock(mu_);
    d.Branch = p->Branch;
    d.Locked = p->Locked;
    d.PeerName = p->PeerName;
  }
  if (auto* t = tabHoldingPane(p->ID)) {
    d.TabID = t->ID;
    d.Tab = t->Title;
    if (d.Root.empty()) d.Root = t->Root;
  }
  d.Status = statusWord(Runtime(p)->Status().first);
  // An ended program's id may already be another process's.
  if (auto s = SessionOf(p); s && !s->Exited()) d.Pid = s->Pid();

  if (!d.Agent) return {d, true};
  ConversationSource src;
  {
    std::shared_lock lock(mu_);
    d.AgentID = p->Agent;
    d.Model = p->Model;
    d.Role = p->Role;
    d.Recording = p->Recording;
    d.Conversation = conversationOf(*p);
    src = conversationSourceLocked(p);
  }
  d.Transcribable = src.Readable();
  if (d.AgentID.empty()) d.AgentID = src.Spec.ID;
  if (with_paths) {
    if (auto find = PanePathsFinder(d.ID)) find(d);
  }
  return {d, true};
}

// Gives an empty function for a shell or an unknown pane. What the lookup needs is copied into the
// returned function, so its own body reads no pane and takes no lock.
std::function<void(PaneDetails&)> Workspace::PanePathsFinder(const std::string& pane) {
  auto p = Pane(pane);
  if (!p || !p->IsAgent()) return nullptr;
  ConversationSource src;
  std::string conversation;
  {
    std::shared_lock lock(mu_);
    conversation = conversationOf(*p);
    src = conversationSourceLocked(p);
  }
  TranscriptFinder transcript;
  if (src.Readable()) {
    if (auto find = TranscriptFileFinder(pane)) transcript = std::move(*find);
  }
  return [stored = opts_.conversations.Path, spec = src.Spec, conversation,
          transcript = std::move(transcript)](PaneDetails& d) {
    if (stored) d.StoredPath = stored(spec, conversation);
    if (transcript) {
      if (auto file = transcript()) d.TranscriptPath = *file;
    }
  };
}

std::vector<PaneDetails> Workspace::AllPaneDetails() {
  std::vector<PaneDetails> out;
  for (const auto& t : tabs_) {
    if (!t->Tree) continue;
    for (const auto& id : t->Tree->Panes()) {
      // A pane can be in a tree yet unknown to Pane(); such an id is skipped.
      auto [d, found] = PaneDetailsOf(id, false);
      if (found) out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace quillmoor::workspace
