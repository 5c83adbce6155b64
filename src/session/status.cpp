// The pane status machine: lifecycle events, the turn bookkeeping that
// corrects what an event alone says, and the timers that settle a pane when
// the events stop coming.

#include <mutex>
#include <shared_mutex>

#include "dud/client.h"
#include "jevgate/status_assist.h"
#include "session/session.h"

namespace quillmoor::session {

using namespace std::chrono_literals;

namespace {

constexpr size_t kAssistBytes = 16384;

bool oneOf(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

}  // namespace

std::tuple<Status, std::string, bool> StatusForEvent(std::string_view name, std::string_view tool,
                                                     std::string_view notificationType) {
  if (name == "PreToolUse") {
    return {tool == "AskUserQuestion" ? Status::kWaiting : Status::kWorking, std::string(tool),
            true};
  }
  if (oneOf(name, {"PostToolUse", "PostToolUseFailure", "PermissionDenied", "UserPromptSubmit"})) {
    return {Status::kWorking, "", true};
  }
  if (name == "PermissionRequest") return {Status::kWaiting, "", true};
  if (name == "Notification") {
    if (notificationType == "idle_prompt") return {Status::kIdle, "", false};
    return {Status::kWaiting, std::string(tool), true};
  }
  if (oneOf(name, {"Stop", "StopFailure", "Interrupted"})) return {Status::kIdle, "", true};
  return {Status::kIdle, "", false};
}

// ---- Applying an event ----

void Session::ApplyEvent(const Event& ev) {
  // An agent reports its start before it reads its terminal; anything it
  // reports after that comes from an agent at work.
  if (ev.Name != "SessionStart") {
    noteReading();
    endStartQuestions();
  }
  if (auto [st, detail, handled] = CompactionStatus(ev.Name, ev.Source); handled) {
    SetStatusFull(st, std::move(detail), "");
    return;
  }
  if (IsStaleNudge(ev.Name, ev.Tool, ev.NotificationType)) return;
  auto [st, detail, recognised] = StatusForEvent(ev.Name, ev.Tool, ev.NotificationType);
  bool did = false;
  {
    std::unique_lock lk(mu_);
    TurnResult r = turnLocked(st, std::move(detail), recognised, ev);
    if (r.set) {
      did = setStatusLocked(r.status, std::move(r.detail), ev.ToolInput);
    } else if (recognised) {
      ++hook_seq_;
    }
  }
  if (did) changed();
}

void Session::endStartQuestions() {
  std::unique_lock lk(mu_);
  start_questions_ = false;
  start_questions_flag_.store(false, std::memory_order_relaxed);
  // What the event says next sets the status; a question it follows is over.
  start_question_ = false;
}

std::tuple<Status, std::string, bool> Session::CompactionStatus(std::string_view name,
                                                                std::string_view source) {
  std::unique_lock lk(mu_);
  if (name == "PreCompact") {
    if (source != "manual") return {Status::kIdle, "", false};
    compacting_ = true;
    return {Status::kWorking, "/compact", true};
  }
  if (name == "PostCompact" || (name == "SessionStart" && source == "compact")) {
    if (!compacting_) return {Status::kIdle, "", false};
    compacting_ = false;
    return {Status::kIdle, "", true};
  }
  if (name != "SessionStart") compacting_ = false;
  return {Status::kIdle, "", false};
}

bool Session::IsStaleNudge(std::string_view name, std::string_view tool,
                           std::string_view notificationType) const {
  if (name != "Notification" || !tool.empty() || !notificationType.empty()) return false;
  std::shared_lock lk(mu_);
  if (!hooks_seen_ || status_ != Status::kIdle) return false;
  std::lock_guard rl(register_.mu);
  return register_.running.empty();
}

std::pair<Status, std::string> Session::ResolveBlocked(std::string_view name, std::string_view tool,
                                                       Status st, std::string detail) {
  std::unique_lock lk(mu_);
  TurnResult r = resolveBlockedLocked(st, std::move(detail), true, name, tool);
  return {r.status, std::move(r.detail)};
}

Session::TurnResult Session::resolveBlockedLocked(Status st, std::string detail, bool set,
                                                  std::string_view name, std::string_view tool) {
  if (!set) return {st, std::move(detail), false};
  if (oneOf(name, {"Interrupted", "PostToolUse", "SessionStart", "UserPromptSubmit"})) {
    blocked_tool_.clear();
  }
  if (name == "PermissionDenied") blocked_tool_ = tool.empty() ? "a tool" : std::string(tool);
  if (st == Status::kIdle && !blocked_tool_.empty() && oneOf(name, {"Stop", "StopFailure"})) {
    return {Status::kBlocked, blocked_tool_, true};
  }
  return {st, std::move(detail), true};
}

Session::TurnResult Session::settledLocked() const {
  if (!blocked_tool_.empty()) return {Status::kBlocked, blocked_tool_, true};
  return {Status::kIdle, "", true};
}

Session::TurnResult Session::turnLocked(Status st, std::string detail, bool recognised,
                                        const Event& ev) {
  const bool ended = turn_ == turnEnded;
  const std::string_view name = ev.Name;
  if (ended && !ev.Agent.empty()) {
    if (auto r = subagentLocked(st, detail, ev)) return std::move(*r);
  }
  auto refused = [&] {
    return resolveBlockedLocked(st, std::move(detail), recognised, name, ev.Tool);
  };
  auto unchanged = [&] { return TurnResult{st, std::move(detail), recognised}; };
  auto endTurn = [&] {
    turn_ = turnEnded;
    stray_tools_ = 0;
  };

  if (oneOf(name, {"Stop", "StopFailure"})) {
    endTurn();
    asking_agent_.clear();
    return refused();
  }
  if (name == "UserPromptSubmit") {
    turn_ = turnOpen;
    stray_tools_ = 0;
    asking_agent_.clear();
    return refused();
  }
  if (name == "PreToolUse") {
    if (!ended) return refused();
    ++stray_tools_;
    return unchanged();
  }
  if (oneOf(name, {"PostToolUse", "PostToolUseFailure", "PermissionDenied", "Interrupted"})) {
    if (ended) {
      if (stray_tools_ <= 0) return {status_, detail_, false};
      if (stray_tools_ >= 2) {
        --stray_tools_;
        return {Status::kWorking, "", true};
      }
      stray_tools_ = 0;
      return settledLocked();
    }
    if (name == "Interrupted") endTurn();
    return refused();
  }
  if (name == "Notification") {
    if (ev.NotificationType != "idle_prompt") return unchanged();
    if (status_ != Status::kWorking) return {status_, detail_, false};
    if (!ended) blocked_tool_.clear();
    endTurn();
    return settledLocked();
  }
  if (name == "SessionStart") {
    if (ev.Source == "compact") return unchanged();
    blocked_tool_.clear();
    if (ev.Source == "clear") {
      endTurn();
      asking_agent_.clear();
      agent_calls_.clear();
    }
    if (!hooks_seen_) return {Status::kIdle, "", true};
    return unchanged();
  }
  if (name == "SubagentStop") {
    if (ended && stray_tools_ > 0 && status_ == Status::kWorking) {
      stray_tools_ = 0;
      return settledLocked();
    }
    return unchanged();
  }
  return refused();
}

std::optional<Session::TurnResult> Session::subagentLocked(Status st, std::string detail,
                                                           const Event& ev) {
  const std::string_view name = ev.Name;
  if (name == "PreToolUse" && st == Status::kWorking) {
    agent_calls_[ev.Agent] = AgentCall{ev.Tool, ev.ToolInput};
    return TurnResult{st, std::move(detail), false};
  }
  if (name == "PreToolUse" || name == "PermissionRequest") {
    if (auto it = agent_calls_.find(ev.Agent); it != agent_calls_.end() && st == Status::kWaiting &&
                                               detail.empty() && status_ != Status::kWaiting &&
                                               status_ != Status::kExited) {
      // Through working, so that the status rule carries the subagent's call
      // into the waiting status as a tool question. Never out of exited: that
      // status is final.
      status_ = Status::kWorking;
      detail_ = it->second.tool;
      tool_input_ = it->second.input;
    }
    asking_agent_ = ev.Agent;
    return TurnResult{st, std::move(detail), true};
  }
  if (oneOf(name, {"PostToolUse", "PermissionDenied", "PostToolUseFailure"})) {
    agent_calls_.erase(ev.Agent);
    if (asking_agent_ == ev.Agent && (status_ == Status::kWaiting || status_ == Status::kWorking)) {
      asking_agent_.clear();
      return settledLocked();
    }
    return TurnResult{st, std::move(detail), false};
  }
  if (name == "SubagentStop") agent_calls_.erase(ev.Agent);
  return std::nullopt;
}

bool Session::setStatusLocked(Status st, std::string detail, std::string toolInput) {
  ++hook_seq_;
  bool question = false;
  if (st == Status::kWaiting && detail.empty()) {
    if (status_ == Status::kWorking) {
      detail = detail_;
      toolInput = tool_input_;
      question = !detail.empty();
    } else if (status_ == Status::kWaiting) {
      detail = detail_;
      toolInput = tool_input_;
      question = tool_question_;
    }
  }
  // Settled before the no-change checks: a repeated waiting status with its
  // own detail is no longer a question about the running tool.
  tool_question_ = question;
  if (status_ == Status::kExited) return false;
  if (hooks_seen_ && st == status_ && detail == detail_ && toolInput == tool_input_) return false;
  if (st != status_) status_since_ = clock_.Now();
  status_ = st;
  detail_ = std::move(detail);
  tool_input_ = std::move(toolInput);
  noteHooksLocked();
  // An idle status read as starting shows once the wait for a sign is over.
  if (st == Status::kIdle) armReadingWaitLocked();
  return true;
}

void Session::SetStatusFull(Status st, std::string detail, std::string toolInput) {
  bool did = false;
  {
    std::unique_lock lk(mu_);
    did = setStatusLocked(st, std::move(detail), std::move(toolInput));
  }
  if (did) changed();
}

Session::Time Session::StatusSince() const {
  std::shared_lock lk(mu_);
  return status_since_;
}

std::string Session::ToolInput() const {
  std::shared_lock lk(mu_);
  return tool_input_;
}

bool Session::HooksReported() const {
  std::shared_lock lk(mu_);
  return hooks_seen_;
}

void Session::noteHooksLocked() {
  hooks_seen_ = true;
  hooks_seen_flag_.store(true, std::memory_order_relaxed);
}

// ---- Settle timers ----
//
// Each settle is one entry of timers_, armed on the clock's timer service.
// Its function looks under mu; it re-arms or removes its own entry, and only
// it does (besides Close), so that no Timer is ever destroyed under mu by a
// thread that would wait for the function.

void Session::SettleWhenQuiet() {
  std::unique_lock lk(mu_);
  if (!hooks_seen_ || answer_quiet_ <= Duration::zero() || status_ != Status::kWorking) {
    return;
  }
  answered_time_ = clock_.Now();
  startAnsweredSettleLocked(hook_seq_);
}

void Session::armLocked(uint64_t id, Duration d, std::function<void()> fn) {
  if (closing_) {
    timers_.erase(id);
    return;
  }
  timers_[id] = base::AfterFunc(clock_, std::max(d, Duration::zero()), std::move(fn));
}

std::vector<std::unique_ptr<base::Timer>> Session::takeTimersLocked() {
  std::vector<std::unique_ptr<base::Timer>> out;
  for (auto& [id, t] : timers_) out.push_back(std::move(t));
  timers_.clear();
  settling_ = false;
  return out;
}

// The quiet is measured on the wall clock, between moments kept for the
// user. When that clock was set back, those moments lie ahead of now and the
// quiet would count as starting only once the clock got there again (an hour
// of "working" for a clock set back an hour): they are taken as now instead.
void Session::clockSetBackLocked(Time now) {
  status_since_ = std::min(status_since_, now);
  answered_time_ = std::min(answered_time_, now);
  std::lock_guard lk(out_.mu);
  out_.last = std::min(out_.last, now);
}

void Session::startQuietSettleLocked() {
  if (settling_ || closing_) return;
  settling_ = true;
  const uint64_t id = ++next_timer_;
  // Quiet counts from the later of the last output and the last status
  // change: a typed answer turns the pane working "now", and it must not fall
  // idle at once just because the program printed nothing yet.
  const Time now = clock_.Now();
  clockSetBackLocked(now);
  const auto quiet = now - std::max(lastOutput(), status_since_);
  armLocked(id, idle_after_ - quiet, [this, id] { settleIdle(id); });
}

void Session::startAnsweredSettleLocked(uint64_t seq) {
  const uint64_t id = ++next_timer_;
  armAnsweredLocked(id, seq);
}

void Session::armAnsweredLocked(uint64_t id, uint64_t seq) {
  const Time now = clock_.Now();
  clockSetBackLocked(now);
  const auto quiet = now - std::max(answered_time_, lastOutput());
  armLocked(id, answer_quiet_ - quiet, [this, id, seq] { settleAnswered(id, seq); });
}

void Session::startTurnGuessLocked(uint64_t seq) {
  const uint64_t id = ++next_timer_;
  armLocked(id, answer_quiet_ / 5, [this, id, seq] { guessTurn(id, seq); });
}

void Session::settleIdle(uint64_t id) {
  int64_t written_then = 0;
  Time now{};
  bool ask = false;
  {
    std::unique_lock lk(mu_);
    if (closing_ || hooks_seen_ || (status_ != Status::kStarting && status_ != Status::kWorking)) {
      if (timers_.erase(id) > 0) settling_ = false;
      return;
    }
    now = clock_.Now();
    clockSetBackLocked(now);
    const auto quiet = now - std::max(lastOutput(), status_since_);
    if (quiet < idle_after_) {
      armLocked(id, idle_after_ - quiet, [this, id] { settleIdle(id); });
      return;
    }
    status_ = Status::kIdle;
    status_since_ = now;
    settling_ = false;
    timers_.erase(id);
    written_then = Written();
    ask = assist_ != nullptr;
  }
  // A program that drew its screen and then went quiet waits for input,
  // whether or not it took the terminal's line editing away.
  noteReading();
  changed();
  if (ask) {
    spawn([this, written_then, now](std::stop_token st) { assistIdle(st, written_then, now); });
  }
}

void Session::settleAnswered(uint64_t id, uint64_t seq) {
  {
    std::unique_lock lk(mu_);
    if (closing_ || hook_seq_ != seq || status_ != Status::kWorking) {
      timers_.erase(id);
      return;
    }
    const Time now = clock_.Now();
    clockSetBackLocked(now);
    const auto quiet = now - std::max(answered_time_, lastOutput());
    if (quiet < answer_quiet_) {
      armLocked(id, answer_quiet_ - quiet, [this, id, seq] { settleAnswered(id, seq); });
      return;
    }
    status_ = Status::kIdle;
    detail_.clear();
    status_since_ = now;
    compacting_ = false;
    timers_.erase(id);
  }
  changed();
}

void Session::guessTurn(uint64_t id, uint64_t seq) {
  {
    std::unique_lock lk(mu_);
    const Time now = clock_.Now();
    if (closing_ || hook_seq_ != seq || status_ != Status::kIdle ||
        now - lastOutput() > answer_quiet_ / 10) {
      timers_.erase(id);
      return;
    }
    status_ = Status::kWorking;
    detail_.clear();
    status_since_ = now;
    answered_time_ = now;
    // The answered-prompt settle takes over this entry.
    armAnsweredLocked(id, seq);
  }
  changed();
}

// ---- The classifier hand-off ----

bool Session::assistStillLocked(int64_t written_then, Time since) const {
  return status_ == Status::kIdle && !closed_ && !closing_ && !hooks_seen_ &&
         Written() == written_then && status_since_ == since;
}

void Session::assistIdle(std::stop_token stop, int64_t written_then, Time since) {
  std::string bytes;
  {
    std::shared_lock lk(mu_);
    if (!assistStillLocked(written_then, since)) return;
    std::lock_guard ol(out_.mu);
    auto [tail, more] = out_.history.tail(static_cast<int64_t>(kAssistBytes));
    bytes = more ? std::string(dropPartialLine(tail)) : std::move(tail);
  }
  const std::string text = jevgate::assistTail(bytes, stripANSI);

  // The ask ends early when the process is reaped or the session closes.
  std::stop_source ask;
  std::stop_callback onStop(stop, [&ask] { ask.request_stop(); });
  std::jthread watcher([this, &ask](std::stop_token watch) {
    if (reaped_.Wait(watch)) ask.request_stop();
  });
  auto [verdict, ok] = assist_->Assess(dud::Context{.stop = ask.get_token()}, id_, text);
  watcher.request_stop();
  watcher.join();
  if (!ok || ask.stop_requested()) return;

  bool did = false;
  {
    std::unique_lock lk(mu_);
    if (assistStillLocked(written_then, since)) {
      switch (verdict) {
        case jevgate::AssistStatus::kWaiting:
          status_ = Status::kWaiting;
          did = true;
          break;
        case jevgate::AssistStatus::kBlocked:
          status_ = Status::kBlocked;
          did = true;
          break;
        case jevgate::AssistStatus::kIdle:
          break;
      }
      if (did) status_since_ = clock_.Now();
    }
  }
  if (did) changed();
}

// ---- Tasks ----

bool Session::spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(tasks_mu_);
  if (tasks_stop_.stop_requested()) return false;
  // Finished tasks are joined here, so the list stays as short as the work in flight.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto token = tasks_stop_.get_token();
  tasks_.push_back(Task{
      .thread = std::jthread([fn = std::move(fn), done, token] {
        fn(token);
        done->store(true);
      }),
      .done = done,
  });
  return true;
}

void Session::stopTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lk(tasks_mu_);
    tasks_stop_.request_stop();
    tasks.swap(tasks_);
  }
  // No callback runs on a task, so none of them is the caller: join them all.
  for (auto& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace quillmoor::session
