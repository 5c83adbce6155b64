/*
 * Decides when waiting agents deserve a push and words the notification. Due tests the setting,
 * the waiting spells and the gap first and the desk last, so the idle reader is not asked for a
 * push that would be held back anyway. What was pushed is recorded once all of these have passed,
 * and PushAbout then builds the text. The idle answer and the last error have a mutex each.
 */
#include "server/push_timing.h"

#include <fmt/format.h>

#include <set>

namespace quillmoor::server {

namespace {

// A path segment with everything but the unreserved characters escaped.
std::string PathSegment(std::string_view s) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values. Bytes are escaped singly: "/"
  // becomes "%2F", so an id cannot add a segment.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

}  // namespace

std::chrono::seconds PushDelay(int delay_seconds) {
  // Both ends count: 5 and 3600 are kept, while 0, 4 and 3601 give 30.
  if (delay_seconds >= 5 && delay_seconds <= 3600) return std::chrono::seconds(delay_seconds);
  return std::chrono::seconds(30);
}

PushNotification PushAbout(const std::string& host_id, const std::string& desk_name,
                           const std::vector<WaitingAgent>& agents, bool anonymous) {
  const std::string desk = desk_name.empty() ? "your desktop" : desk_name;
  PushNotification n;
  n.url = "/d/" + PathSegment(host_id);
  // A single agent is linked directly; for several the link stops at the desk.
  if (agents.size() == 1) n.url += "/" + PathSegment(agents[0].id);
  n.tag = "quillmoor-" + host_id;
  if (agents.size() == 1) {
    if (anonymous) {
      n.title = "An agent on " + desk + " needs you";
      return n;
    }
    const WaitingAgent& a = agents[0];
    n.title = a.name.empty() ? "An agent" : a.name;
    if (!a.project.empty()) n.title += " · " + a.project;
    n.title += " needs you";
    n.body = "On " + desk;
    return n;
  }
  if (anonymous) {
    n.title = fmt::format("{} agents on {} need you", agents.size(), desk);
    return n;
  }
  n.title = fmt::format("{} agents need you", agents.size());
  std::string names;
  for (const WaitingAgent& a : agents) {
    if (!names.empty()) names += ", ";
    names += a.name.empty() ? "an agent" : a.name;
  }
  n.body = "On " + desk + ": " + names;
  return n;
}

PushTiming::PushTiming(std::function<IdleAnswer()> idle, std::function<bool()> desk_window_used)
    : idle_(std::move(idle)), desk_window_used_(std::move(desk_window_used)) {}

bool PushTiming::DeskInUse(base::Clock::MonoTime now) {
  std::lock_guard lk(idle_mu_);
  auto windows = [&] { return desk_window_used_ && desk_window_used_(); };
  // Until the next asking time the last answer stands: an idle time of 30 s holds as "in use" for
  // 90 s. Without an idle answer the window reports are still read afresh on each call.
  if (now < idle_ask_) return idle_none_ ? windows() : true;
  // A missing reader counts as one that gave no answer.
  IdleAnswer a = idle_ ? idle_() : IdleAnswer{};
  idle_none_ = !a.answered;
  if (!a.answered) {
    idle_ask_ = now + kNoProbeHold;
    return windows();
  }
  if (a.locked || a.idle >= kDeskRecent) {
    // Clears the hold so that the next call asks again, since the user may return at once.
    idle_ask_ = {};
    return false;
  }
  // In use until the idle time could first reach two minutes.
  idle_ask_ = now + (kDeskRecent - a.idle);
  return true;
}

std::optional<PushNotification> PushTiming::Due(base::Clock::WallTime now,
                                                base::Clock::MonoTime mono,
                                                const std::vector<WaitingAgent>& waiting,
                                                const store::PushPrefs& prefs,
                                                const std::string& host_id,
                                                const std::string& desk_name) {
  if (prefs.off) return std::nullopt;
  const auto delay = PushDelay(prefs.delaySeconds);
  std::set<std::string> still;
  bool due = false;
  for (const WaitingAgent& a : waiting) {
    still.insert(a.id);
    auto it = pushed_.find(a.id);
    // Comparing the since time makes a new spell of the same pane due again. One due agent is
    // enough for a push.
    if (now - a.since >= delay && (it == pushed_.end() || it->second != a.since)) due = true;
  }
  // Forgets panes that no longer wait. It stands before the returns below so that the map shrinks
  // even when nothing is pushed.
  for (auto it = pushed_.begin(); it != pushed_.end();) {
    it = still.contains(it->first) ? std::next(it) : pushed_.erase(it);
  }
  if (!due) return std::nullopt;
  // Nothing is recorded on this return or the next, so the spell stays due and a later call can
  // push it.
  if (last_ && mono - *last_ < kGap) return std::nullopt;
  if (DeskInUse(mono)) return std::nullopt;
  // Covers agents still short of the delay too, as the notification counts them: with a 30 s
  // delay, waits of 40 s and 10 s go out together, and the second is not pushed again for that
  // spell.
  for (const WaitingAgent& a : waiting) pushed_[a.id] = a.since;
  last_ = mono;
  return PushAbout(host_id, desk_name, waiting, prefs.anonymous);
}

bool PushTiming::Outcome(const std::string& error_text) {
  std::lock_guard lk(err_mu_);
  // Before the first outcome an empty text is no change. The sequence "", "timeout", "timeout", ""
  // answers false, true, false, true.
  const bool changed = err_ ? *err_ != error_text : !error_text.empty();
  err_ = error_text;
  return changed;
}

std::string PushTiming::LastError() const {
  std::lock_guard lk(err_mu_);
  return err_.value_or("");
}

}  // namespace quillmoor::server
