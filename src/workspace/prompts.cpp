// Sending text to agents as if it were typed at their terminal: the single
// pane send other clients use, the prompt bar with its broadcast set, and the
// first-turn routing that may restart a fresh agent on another model with the
// text as its opening prompt.
//
// Typing runs on short threads the workspace owns, one per pane and send, so
// that the command loop never waits for the pause after a bracketed paste.

#include <condition_variable>

#include "agent/routing.h"
#include "base/text.h"
#include "route/router.h"
#include "workspace/internal.h"

namespace quillmoor::workspace {

namespace {

// Counted in bytes on the text as given, before control characters are stripped: 16384 bytes pass,
// 16385 are refused.
constexpr size_t kMaxSend = 16384;


constexpr std::string_view kExitedText =
    "That pane's process has exited, so the text was not sent. Restart the pane and send it "
    "again";

}  // namespace

// ---- Typing threads ----

struct Workspace::TypingLane {
  uint64_t next = 0;  // the ticket of the next text sent; under typists_mu_
  std::mutex mu;
  // The _any variant can wait with a stop token, so a thread still queued for its turn wakes when
  // it is asked to stop.
  std::condition_variable_any turn;
  uint64_t serving = 0;  // the ticket now typed; under mu
};

// Texts for one session are typed in the order of the calls. Each call draws a ticket from the
// session's lane and its thread waits until that ticket is served: with tickets 0 and 1 out, the
// second thread types only once serving has gone from 0 to 1. Different sessions have separate
// lanes and don't wait for each other.
void Workspace::typeLater(std::shared_ptr<session::Session> s, session::InputSource src,
                          std::string text, bool submit, std::function<void()> done) {
  std::lock_guard lock(typists_mu_);
  // Erasing a Typist joins its thread. Only threads that have set their flag, their last step, are
  // erased, so the join is brief although typists_mu_ is held.
  std::erase_if(typists_, [](Typist& t) { return t.done->load(); });
  // A lane with serving equal to next has no text outstanding. Its last thread may still be about
  // to notify, which is fine because the thread holds its own reference to the lane.
  std::erase_if(lanes_, [](auto& kv) {
    std::lock_guard l(kv.second->mu);
    return kv.second->serving == kv.second->next;
  });
  auto& lane = lanes_[s.get()];
  if (!lane) lane = std::make_shared<TypingLane>();
  const uint64_t ticket = lane->next++;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  base::Clock* clock = &clock_;
  typists_.push_back({std::jthread([s = std::move(s), src, text = std::move(text), submit,
                                    done = std::move(done), flag, clock, lane, ticket,
                                    typist = hooks_->typist.load()](std::stop_token st) {
                        {
                          std::unique_lock l(lane->mu);
                          lane->turn.wait(l, st, [&] { return lane->serving == ticket; });
                        }
                        // A session that no longer takes input ends the typing; nobody is
                        // told, as a window that asked has had its answer already.
                        if (!st.stop_requested()) {
                          (void)typeIntoFrom(s, typist.get(), src, text, submit, *clock, st);
                        }
                        {
                          // The turn passes on even when typing failed or was stopped; otherwise
                          // every later ticket of this lane would wait for good.
                          std::lock_guard l(lane->mu);
                          ++lane->serving;
                        }
                        // Each waiter looks for its own ticket, so all are woken; waking a single
                        // one could pick a thread whose turn it isn't.
                        lane->turn.notify_all();
                        if (done) done();
                        flag->store(true);
                      }),
                      flag});
}

// Test and set happen under one lock, so of two sends racing for a pane just one gets true.
// Whoever gets true must see to releaseSend; whoever gets false must not call it.
bool Workspace::claimSend(const PaneRef& p) {
  std::unique_lock lock(mu_);
  if (p->sending) return false;
  p->sending = true;
  return true;
}

void Workspace::releaseSend(const PaneRef& p) {
  std::unique_lock lock(mu_);
  p->sending = false;
}

// ---- First-turn routing ----

bool Workspace::routeFirstTurn(const PaneRef& p, const std::string& text) {
  if (!p || !p->IsAgent() || !PaneAlive(p) || PaneStructured(p)) return false;
  auto cat = agents();
  std::string id = p->Agent.empty() ? defaultAgentFor(p->Root) : p->Agent;
  const agent::Spec* spec = cat->Find(id);
  if (spec == nullptr) return false;
  // A stored transcript means the conversation has already begun, so this is not its first turn
  // and the pane is left alone.
  if (transcriptExists(ConversationOf(p->ID), *spec)) return false;
  auto [policy, found] = cat->RoutingFor(rootOf(*p));
  (void)found;
  if (policy.Mode != agent::kRoutingAuto) return false;
  route::Router router = route::New(policy, &clock_);
  // An empty model is the agent's default, which is what the rules weigh.
  const std::string current = p->Model.empty() ? spec->DefaultModel : p->Model;
  route::Decision d = router.Decide({.Kind = std::string(agent::kKindTurn),
                                     .Text = text,
                                     .Spec = *spec,
                                     .Model = current,
                                     .OtherAgent = {}});
  // Nothing on the pane has changed up to here, so after false the caller can still deliver the
  // text the usual way.
  if (!d.Routed) return false;
  std::shared_ptr<session::Session> old;
  {
    // The model, the opening text and the removal of the old session change together under mu_;
    // the restart, which takes over the old session, runs after the lock is released.
    std::unique_lock lock(mu_);
    p->Model = d.Model;
    if (!d.Rule.empty()) {
      p->Routed = d.Rule;
      p->RoutedFrom = current;
      p->RoutedFromAgent.clear();
    }
    p->initial = text;
    p->Task = text;
    old = std::move(p->Sess);
    p->Sess = nullptr;
  }
  restartAfterClose(p, std::move(old), false);
  return true;
}

// ---- One pane ----

std::pair<Workspace::SendResult, base::Status> Workspace::SendToPane(const std::string& pane,
                                                                     const std::string& text,
                                                                     bool allow_shell) {
  SendResult r;
  PaneRef p = Pane(pane);
  if (!p) return {r, refuse("That pane is no longer open")};
  if (!PaneAlive(p)) return {r, refuse(kExitedText)};
  if (text.size() > kMaxSend) return {r, refuse("That text is over 16 KB, so it was not sent")};
  std::string clean = stripControls(text);
  // Trimming is only for this test; the text that is sent keeps its outer blanks.
  if (base::TrimSpace(clean).empty()) return {r, refuse("There was no text to send")};
  if (!p->IsAgent() && !allow_shell) {
    r.Shell = true;
    return {r, refuse("That pane is a shell, and a shell runs whatever it is sent, so the text "
                      "was not sent")};
  }
  r.Shell = !p->IsAgent();
  const bool structured = PaneStructured(p);
  auto rt = Runtime(p);
  auto [status, detail] = rt->Status();
  if (status == session::Status::kWaiting) {
    // The one wait that typed text may answer is AskUserQuestion in a pane that isn't structured.
    if (structured || detail != "AskUserQuestion") {
      return {r, refuse("That pane is waiting on a permission prompt, which is answered with its "
                        "choice buttons and not by text, so the text was not sent")};
    }
    r.Waiting = true;
  }
  // The claim comes after the refusals above, so they have nothing to release. From here each path
  // either releases it or hands that duty to the typing thread.
  if (!claimSend(p)) {
    return {r, refuse("The pane is still taking in the last text sent to it, so this was not "
                      "sent. Try again in a moment")};
  }
  // Read before the text is delivered, since Queued reports whether the pane was already busy when
  // the text came.
  const bool working = PaneActivity(p) == kActivityWorking;
  if (routeFirstTurn(p, clean)) {
    releaseSend(p);
    r.Routed = true;
    return {r, {}};
  }
  if (structured) {
    base::Status st = rt->Wake(clean);
    releaseSend(p);
    if (!st) {
      const std::string why = st.error().Text();
      // These compare the exact error wording, so a changed wording there would fall through to
      // the plain return below.
      if (why == "structured: the agent is not running") return {r, refuse(kExitedText)};
      if (why == "structured: too many prompts are waiting") {
        return {r, refuse("That pane already has as many prompts waiting as it takes, so the "
                          "text was not sent. Try again when it has worked through them")};
      }
      return {r, st};
    }
    r.Queued = working;
    return {r, {}};
  }
  auto s = SessionOf(p);
  if (!s) {
    releaseSend(p);
    return {r, refuse(kExitedText)};
  }
  // The claim stays held until the thread has finished, so another send meanwhile is refused.
  // Success here means the text was accepted, not that it has been typed.
  typeLater(std::move(s), session::InputQuillmoor, clean, true, [this, p] { releaseSend(p); });
  r.Queued = working;
  return {r, {}};
}

// ---- The prompt bar and broadcast ----

bool Workspace::InBroadcast(const std::string& pane) const {
  // In automatic mode membership is worked out afresh from the current tab's agent panes, and the
  // stored set is not consulted.
  if (broadcast_auto_) {
    PaneRef p = Pane(pane);
    workspace::Tab* t = CurrentTab();
    return p && p->IsAgent() && t != nullptr && t->Tree && t->Tree->Find(pane) != nullptr;
  }
  std::shared_lock lock(mu_);
  return broadcast_set_.count(pane) > 0;
}

// The focused pane is a target even outside the broadcast, provided it is in the current tab. With
// panes one, two and three, focus on one and only three in the set, the result is one and three,
// in tree order.
std::vector<Workspace::PaneRef> Workspace::BroadcastTargetsFor(const std::string& focus) {
  std::vector<PaneRef> out;
  workspace::Tab* t = CurrentTab();
  if (t == nullptr || !t->Tree) return out;
  for (const auto& id : t->Tree->Panes()) {
    if (id != focus && !InBroadcast(id)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const PaneRef& q) { return q->ID == id; })) {
      continue;
    }
    PaneRef p = Pane(id);
    if (!p || PaneStructured(p) || !PaneAlive(p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// No claim is taken here; the lanes keep quick successive prompts in order. Text that isn't
// submitted skips routing, because a restart would use it as an opening prompt.
void Workspace::SendPromptTo(const std::string& focus, const std::string& text, bool submit) {
  const std::string clean = stripControls(text);
  for (const PaneRef& p : BroadcastTargetsFor(focus)) {
    if (submit && routeFirstTurn(p, clean)) continue;
    if (auto s = SessionOf(p)) typeLater(std::move(s), session::InputUser, clean, submit, nullptr);
  }
}

void Workspace::ToggleBroadcast() {
  broadcast_ = !broadcast_;
  std::unique_lock lock(mu_);
  // The chosen set survives switching off, so switching on again uses it; automatic mode applies
  // only when the set is empty.
  broadcast_auto_ = broadcast_ && broadcast_set_.empty();
}

void Workspace::ToggleBroadcastMember() {
  workspace::Tab* t = CurrentTab();
  if (t == nullptr || !t->Tree) return;
  std::vector<std::string> members;
  // Leaving automatic mode first writes its implied members into the set, so the toggle changes
  // one pane and keeps the rest. With agents one and two and focus on one, the set becomes just
  // two.
  if (broadcast_auto_) {
    for (const auto& id : t->Tree->Panes()) {
      PaneRef p = Pane(id);
      if (p && p->IsAgent()) members.push_back(id);
    }
  }
  std::unique_lock lock(mu_);
  broadcast_set_.insert(members.begin(), members.end());
  if (!t->Focus.empty()) {
    if (broadcast_set_.erase(t->Focus) == 0) broadcast_set_.insert(t->Focus);
  }
  // The stored set now decides, even if this toggle has emptied it.
  broadcast_auto_ = false;
}

}  // namespace quillmoor::workspace
