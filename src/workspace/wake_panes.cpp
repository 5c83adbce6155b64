// The workspace's side of typed wake: which panes the service looks at, the
// send right it shares with prompts sent from a window, and its start and stop.

#include "workspace/internal.h"
#include "workspace/team_state.h"
#include "workspace/wake.h"

namespace quillmoor::workspace {

void Workspace::startWake() {
  if (!team_) return;  // no message store, no mail to wake for
  team_->wakeSettings = std::make_unique<prefsWake>(clock_);
  team_->wakeMailbox = storeWakeMail(team_->inbox);
  WakeService::Deps d;
  d.panes = [this] { return wakeCandidates(); };
  d.mail = team_->wakeMailbox.get();
  d.lastNotice = [t = team_.get()](const std::string& pane) { return t->notifier.LastNotice(pane); };
  d.settings = team_->wakeSettings.get();
  std::weak_ptr<teamState> weak = team_;
  d.record = [weak](const team::Event& ev) {
    if (auto t = weak.lock()) recordTeamEvent(*t, ev);
  };
  d.clock = &clock_;
  // A line waits 100 ms for its Enter: that wait is a short job for the
  // instance's worker pool, not for the timer service's one thread.
  d.run = opts_.background;
  team_->wake = std::make_unique<WakeService>(std::move(d));
  team_->wake->Start();
}

void Workspace::stopWake() {
  if (team_ && team_->wake) team_->wake->Stop();
}

void Workspace::WakeSettingsChanged() {
  if (team_ && team_->wakeSettings) team_->wakeSettings->Invalidate();
}

std::vector<wakeCandidate> Workspace::wakeCandidates() {
  auto cat = agents();
  auto typist = hooks_->typist.load();
  std::vector<wakeCandidate> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, p] : panes_) {
    if (!p->IsAgent()) continue;
    wakeCandidate c;
    c.ID = id;
    c.Agent = p->Agent;
    c.Root = p->Root;
    // Structured panes get their line as a prompt through their runtime.
    if (auto rt = storedRuntime(*p); rt && rt->Caps().Structured) {
      c.Sess = structuredWakeSession(rt);
      c.Deliver = [rt](const std::string& text) { return rt->Wake(text); };
      c.Claim = [this, p = p] { return claimSend(p); };
      c.Release = [this, p = p] { releaseSend(p); };
      out.push_back(std::move(c));
      continue;
    }
    if (!p->Sess) continue;
    wakeTyping type;
    if (typist && *typist) {
      type = [typist, s = p->Sess](session::InputSource src, std::string_view text) {
        return (*typist)(s, src, std::string(text), {});
      };
    }
    c.Sess = terminalWakeSession(p->Sess, std::move(type));
    const agent::Spec* spec = cat->Find(p->Agent);
    c.TextOK = spec != nullptr && spec->Caps.TextWake;
    c.Claim = [this, p = p] { return claimSend(p); };
    c.Release = [this, p = p] { releaseSend(p); };
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quillmoor::workspace
