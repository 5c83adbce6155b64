/*
 * Carries messages between the window server and its open windows over web sockets. Incoming
 * frames wait in a client's inbox until Drain decodes and dispatches them on that window's
 * sequence. Outgoing frames pass through a bounded queue that Kick writes one at a time, with the
 * newest state sent once the queue is empty. A push thread turns change marks into paced
 * broadcasts built on the loop, and relay windows get frames filtered by type and device access.
 * Hub jobs hold tickets, so Close can wait for them before it closes the pools.
 */
#include "server/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/errorlog.h"
#include "base/pools.h"
#include "base/thread_name.h"
#include "server/loop.h"
#include "server/relay_scrub.h"
#include "server/snapshot.h"
#include "store/store.h"

namespace quillmoor::server {

namespace {

// Types a relay window receives as they are.
constexpr std::string_view kRelayPlain[] = {
    "hello",      "prefs",         "keys",          "keyTable",
    "artifacts",  "agentAddress",  "radarSupport",  "dudKey",
    "remotePair", "remoteOutcome", "remoteDevices", "versions",
    "helpers",    "helperPlan",    "batonSaved",    "attachImageResult",
    "browse",     "recents",       "worktrees",     "ghProgress",
    "ghStatus",   "gitWarn",       "agentStarted",  "detached",
    "changes",    "diff",          "ghPR",          "ghPRs",
    "ghIssue",    "ghIssues",      "ghChecks"};
// Types a relay window receives only as the relay scrubbing rewrites them.
constexpr std::string_view kRelayScrubbed[] = {"state",     "agents",     "conversationPage",
                                               "notice",    "teamResult", "permissionAnswer",
                                               "batonError"};
// Types a viewer device receives; the conversation ones only when it may watch panes.
constexpr std::string_view kViewerAlways[] = {"hello", "artifacts"};
constexpr std::string_view kViewerWatching[] = {"conversationPage", "conversationDetail",
                                                "conversationAppend", "conversationSearch"};

template <size_t N>
bool among(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The notice kind that NotifyKind queues through EnqueueKept.
constexpr std::string_view kApproval = "approval";

}  // namespace

// ---------------------------------------------------------------------------
// RateLimiter

bool RateLimiter::Allow(size_t n, std::chrono::nanoseconds span) {
  // A sliding window over the times of allowed calls; refused calls are not recorded and so do not
  // prolong the wait. With n = 2 and a span of 10 s, calls at 0 and 4 pass, one at 6 is refused,
  // and one at 10 passes because the entry from 0 is then exactly 10 s old and is erased.
  std::lock_guard lk(mu_);
  auto now = clock_ != nullptr ? clock_->Mono() : base::RealClock().Mono();
  std::erase_if(times_, [&](base::Clock::MonoTime t) { return !(t > now - span); });
  if (times_.size() >= n) return false;
  times_.push_back(now);
  return true;
}

// ---------------------------------------------------------------------------
// ControlClient

ControlClient::ControlClient(std::shared_ptr<net::WebSocket> ws, WindowInfo info, bool page,
                             base::Clock* clock)
    : ws_(std::move(ws)),
      info_(std::move(info)),
      page_(page),
      start_agent_limit_(clock),
      attach_image_limit_(clock) {}

ControlClient::~ControlClient() = default;

// Returns false, and the frame is lost, when the window has ended or its queue is full. Kick takes
// mu_ itself, so it is called after the lock is released.
bool ControlClient::Enqueue(std::string frame) {
  {
    std::lock_guard lk(mu_);
    if (gone_ || out_.size() >= kOutCapacity) return false;
    out_.push_back(std::move(frame));
  }
  Kick();
  return true;
}

// Uses the same queue and order as Enqueue but its own limit, kKeptCapacity, for frames that must
// not be lost to ordinary traffic.
bool ControlClient::EnqueueKept(std::string frame) {
  {
    std::lock_guard lk(mu_);
    if (gone_ || out_.size() >= kKeptCapacity) return false;
    out_.push_back(std::move(frame));
  }
  Kick();
  return true;
}

// Replaces a state that has not been written yet, so a slow window skips intermediate states and
// gets the latest one instead of building up a backlog.
void ControlClient::PutState(std::string bytes) {
  {
    std::lock_guard lk(mu_);
    pending_ = std::move(bytes);
  }
  Kick();
}

std::optional<std::string> ControlClient::TakeState() {
  std::lock_guard lk(mu_);
  std::optional<std::string> s = std::move(pending_);
  // Moving from an optional leaves it engaged, so without this reset the next Kick would send a
  // moved-from string as the state.
  pending_.reset();
  return s;
}

// Starts the next write if none is under way. writing_ keeps one frame in flight, which preserves
// the order; the write's completion clears it and calls Kick again until nothing is left. The
// filter, the drain restart and the socket are called without mu_, since they may come back into
// this client.
void ControlClient::Kick() {
  for (;;) {
    std::string frame;
    bool restart = false;
    {
      std::lock_guard lk(mu_);
      if (gone_ || writing_) return;
      // Everything queued reaches the window before the newest state.
      if (!out_.empty()) {
        frame = std::move(out_.front());
        out_.pop_front();
        // Commands stop at half of the queue's capacity (TakeCommand) and start again at a
        // quarter, so the drain does not flip on and off around one value. With a capacity of 64,
        // for instance, it holds at 32 and restarts at 16.
        if (held_for_out_ && out_.size() <= kOutCapacity / 4) {
          held_for_out_ = false;
          // draining_ is set here under the lock, so a frame arriving before the restarted drain
          // runs does not ask for another one.
          restart = draining_ = true;
        }
      } else if (pending_) {
        frame = std::move(*pending_);
        pending_.reset();
      } else {
        return;
      }
      writing_ = true;
    }
    if (restart && restart_drain_) restart_drain_();
    std::optional<std::string> shown = filter_ ? filter_(std::move(frame)) : std::move(frame);
    if (!shown) {
      // A frame the filter drops counts as written.
      std::lock_guard lk(mu_);
      writing_ = false;
      continue;
    }
    // A weak pointer, so a write still pending on the socket does not keep the client alive.
    std::weak_ptr<ControlClient> weak = weak_from_this();
    ws_->Send(false, std::move(*shown), [weak](bool written) {
      auto c = weak.lock();
      if (!c) return;
      // A failed write ends the window. writing_ stays set, but End sets gone_, so Kick would do
      // nothing anyway.
      if (!written) return c->End();
      {
        std::lock_guard lk(c->mu_);
        c->writing_ = false;
      }
      c->Kick();
    });
    return;
  }
}

// Stores one incoming frame and returns true when the caller has to start a drain; while draining_
// is set, the running drain picks the frame up. Reading pauses at either limit, frames or bytes,
// but the frame that reached the limit is kept.
bool ControlClient::Received(std::string_view data) {
  bool start = false;
  bool pause = false;
  {
    std::lock_guard lk(mu_);
    if (gone_) return false;
    inbox_.emplace_back(data);
    inbox_bytes_ += data.size();
    if (!paused_ && (inbox_.size() >= kInboxFrames || inbox_bytes_ >= kInboxBytes)) {
      paused_ = pause = true;
    }
    if (!draining_) draining_ = start = true;
  }
  if (pause) ws_->PauseReading();
  return start;
}

// Gives Drain its next frame. On nullopt draining_ is already false, cleared under the same lock
// as the emptiness check, so a frame arriving right afterwards starts a new drain instead of being
// stranded.
std::optional<std::string> ControlClient::TakeCommand() {
  bool resume = false;
  std::optional<std::string> frame;
  {
    std::lock_guard lk(mu_);
    if (gone_ || inbox_.empty()) {
      draining_ = false;
      return std::nullopt;
    }
    // The window is not taking its answers as fast as it asks: handle no
    // more of its commands until it has read some (Kick starts the drain
    // again), so that no answer is lost to a full queue.
    if (out_.size() >= kOutCapacity / 2) {
      draining_ = false;
      held_for_out_ = true;
      return std::nullopt;
    }
    frame = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= frame->size();
    // Reading resumes only when both the frame count and the bytes are down to half of their
    // limits, so it does not toggle with every command taken.
    if (paused_ && inbox_.size() <= kInboxFrames / 2 && inbox_bytes_ <= kInboxBytes / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) ws_->ResumeReading();
  return frame;
}

// Ends the window once, however many of a failed write, a closed socket, CutDevice, Drain and
// Close ask for it. Queued frames in both directions are dropped, and a command already running
// goes on but can queue no more answers.
void ControlClient::End() {
  std::function<void()> on_end;
  {
    std::lock_guard lk(mu_);
    gone_ = true;
    if (ended_) return;
    ended_ = true;
    // Moved out so that it is called without mu_, and so that the client lets go of the closure.
    on_end = std::move(on_end_);
    on_end_ = nullptr;
    out_.clear();
    pending_.reset();
    inbox_.clear();
    inbox_bytes_ = 0;
  }
  ws_->Drop();
  if (on_end) on_end();
}

// ---------------------------------------------------------------------------
// ControlHub

ControlHub::ControlHub(Loop& loop, ControlHooks hooks)
    : loop_(loop),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock != nullptr ? *hooks_.clock : base::RealClock()),
      pusher_([this](std::stop_token st) { PushLoop(st); }) {
  if (hooks_.pool != nullptr) {
    pool_ = hooks_.pool;
  } else {
    // Used when the hooks bring no pool. The hub closes only this one and its task pool; a pool
    // handed in stays open for its owner.
    own_pool_ = std::make_unique<base::WorkerPool>(base::WorkerPool::Options{.threads = 4});
    pool_ = own_pool_.get();
  }
  // Fixed in number, never grown with windows or use.
  task_pool_ = std::make_unique<base::WorkerPool>(base::pools::kControlTasks);
}

ControlHub::~ControlHub() {
  Close();
  // A closure of ours that the loop runs now finishes first; later ones skip.
  std::lock_guard lk(life_->mu);
  life_->alive = false;
}

// Wraps a closure for the loop so that it may outlive the hub. life_ is shared, so the flag can
// still be read after the hub is gone, and holding its lock during fn makes the destructor wait
// for a closure that is running.
std::function<void()> ControlHub::Bound(std::function<void()> fn) {
  return [life = life_, fn = std::move(fn)] {
    std::lock_guard lk(life->mu);
    if (life->alive) fn();
  };
}

bool ControlHub::Post(std::function<void()> fn) { return loop_.Post(Bound(std::move(fn))); }

bool ControlHub::AskDone(std::function<void()> fn) { return loop_.AskDone(Bound(std::move(fn))); }

// Gives up one count of running jobs and wakes Close, which waits for the count to reach zero. The
// ticket lives in the job's closure, so a job that is dropped without running releases it too.
ControlHub::Ticket::~Ticket() {
  std::lock_guard lk(t_->mu);
  --t_->running;
  t_->cv.notify_all();
}

// The closed check and the increment share one lock with Close, so no job can slip in after Close
// has seen zero running. Null means that the hub takes no more work.
std::shared_ptr<ControlHub::Ticket> ControlHub::TakeTicket() {
  std::lock_guard lk(tasks_->mu);
  if (tasks_->closed) return nullptr;
  ++tasks_->running;
  return std::make_shared<Ticket>(tasks_);
}

void ControlHub::AddCommands(std::vector<CommandEntry> entries) {
  std::lock_guard lk(commands_mu_);
  // Handlers and callers hold pointers into the sealed table, so it cannot grow. The message names
  // the first entry of the late batch, or "?" for an empty one.
  if (table_) {
    Print(fmt::format("quillmoor: the {} command was added after its window server was built\n",
                      entries.empty() ? std::string_view("?") : entries.front().name));
    std::abort();
  }
  for (CommandEntry& e : entries) building_.push_back(std::move(e));
}

void ControlHub::SealCommands() { (void)commands(); }

// Builds the table on first use. Later calls read the sealed_ pointer without the lock; the
// release store after the table is complete pairs with the acquire load, so a reader that sees the
// pointer sees the whole table. Threads that race on the first call meet at commands_mu_, and the
// second finds table_ already set.
const CommandTable& ControlHub::commands() const {
  if (const CommandTable* t = sealed_.load(std::memory_order_acquire)) return *t;
  std::lock_guard lk(commands_mu_);
  if (!table_) {
    table_ = std::make_unique<const CommandTable>(std::move(building_));
    building_.clear();
    sealed_.store(table_.get(), std::memory_order_release);
  }
  return *table_;
}

void ControlHub::Accept(std::shared_ptr<net::WebSocket> ws, const net::Request& req,
                        const WindowInfo& win) {
  SealCommands();
  const bool page = req.Has("Origin") || !win.origin.empty();
  auto c = std::make_shared<ControlClient>(ws, win, page, hooks_.clock);
  c->seq_ = pool_->NewSequence("handling a window's commands");
  // The client owns this closure, so it captures a raw pointer; a shared one would keep the client
  // alive forever.
  c->filter_ = [this, raw = c.get()](std::string f) { return Outgoing(*raw, std::move(f)); };
  {
    std::lock_guard lk(mu_);
    // Checked under the lock with which Close sets closed_ and copies the clients, so a window is
    // either turned away here or is among those Close ends.
    if (closed_) {
      ws->Drop();
      return;
    }
    clients_.emplace(c, false);
  }
  std::weak_ptr<ControlClient> weak = c;
  // This closure and on_end_ have to be in place before ws->Start, since frames or a close can
  // arrive once the socket runs.
  c->restart_drain_ = [this, weak] {
    if (auto w = weak.lock()) OnSequence(w, [this, w] { Drain(w); });
  };
  c->on_end_ = [this, weak] {
    if (auto w = weak.lock()) OnSequence(w, [this, w] { Finish(w); });
  };
  net::WsLiveness live;
  live.ping_interval = hooks_.ping_interval;
  live.pong_timeout = hooks_.pong_timeout;
  live.write_limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(ControlClient::kWriteLimit);
  ws->SetLiveness(live);
  ws->Start(
      [this, weak](std::string_view data, bool) {
        auto w = weak.lock();
        if (!w) return;
        if (w->Received(data)) OnSequence(w, [this, w] { Drain(w); });
      },
      [weak](int, std::string) {
        if (auto w = weak.lock()) w->End();
      });
  if (hooks_.git_now) hooks_.git_now();
  // The greeting waits for room on the loop on the window's sequence, never
  // on an I/O thread, and before any of the window's commands.
  OnSequence(c, [this, c] { Post([this, c] { Greet(c); }); });
  if (c->remote()) MarkDirty();
}

void ControlHub::OnSequence(const std::shared_ptr<ControlClient>& c, std::function<void()> fn) {
  // Once the hub is closing nothing new starts; Close has ended the windows.
  auto ticket = TakeTicket();
  // The job's closure carries the ticket, so Close waits until the job has run or has been
  // discarded.
  if (ticket) (void)c->seq_->Post([ticket, fn = std::move(fn)] { fn(); });
}

// Handles the waiting frames one after another until TakeCommand has none or holds them back
// because too many answers are unread.
void ControlHub::Drain(const std::shared_ptr<ControlClient>& c) {
  while (auto frame = c->TakeCommand()) {
    std::optional<Command> cmd = DecodeCommand(*frame);
    // Tested after decoding because only attachImage may be larger than kMaxMessage. An oversized
    // frame that does not decode ends the window too, while a small one is just skipped.
    if (frame->size() > kMaxMessage && (!cmd || cmd->cmd != "attachImage")) {
      c->End();
      return;
    }
    if (!cmd) continue;
    CommandContext ctx{hooks_.server, *this, loop_, c};
    // An exception in one command is reported to this window, and the loop goes on with the next
    // frame.
    GuardFor(c.get(), CommandLabel(cmd->cmd), [&] { Dispatch(ctx, *cmd); });
  }
}

// Runs once per window, on its sequence, after End. The hooks are called after mu_ is released, so
// they may ask the hub for its clients.
void ControlHub::Finish(const std::shared_ptr<ControlClient>& c) {
  size_t local_left = 0;
  bool closing = false;
  {
    std::lock_guard lk(mu_);
    clients_.erase(c);
    closing = closed_;
    for (const auto& [w, greeted] : clients_) {
      if (!w->remote()) ++local_left;
    }
  }
  if (hooks_.on_window_gone) hooks_.on_window_gone(*c);
  if (c->remote()) {
    MarkDirty();
  } else if (local_left == 0 && !closing && hooks_.on_last_client_gone) {
    // Reached only when a window on this machine was the last of its kind; relay windows still
    // open do not count. During Close it is skipped.
    hooks_.on_last_client_gone();
  }
}

void ControlHub::Greet(const std::shared_ptr<ControlClient>& c) {
  if (hooks_.hello) Send(*c, hooks_.hello(*c));
  size_t count = 0;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(c);
    // Broadcasts go to greeted windows only, so the mark is set once the hello is queued.
    if (it != clients_.end()) it->second = true;
    count = clients_.size();
  }
  if (!hooks_.snapshot) return;
  std::shared_ptr<const StateMsg> msg = hooks_.snapshot();
  if (!msg) return;
  std::string bytes = EncodeState(*msg);
  SendSnapshotTo(*c, bytes, *msg);
  // Keep the last pushed state honest: with other windows open, a first
  // state that differs from it means the next push must reach them all.
  if (count == 1) {
    // last_state_ is used here and in BroadcastOnLoop, both posted to the loop. A lone window has
    // just been given this state, so recording it avoids sending the same bytes again. Among
    // several windows the others may lack it, so a difference clears last_state_ and the next
    // broadcast goes out even if its bytes equal these.
    last_state_ = std::move(bytes);
  } else if (bytes != last_state_) {
    last_state_.clear();
  }
}

// The filter that Kick applies just before writing. Windows on this machine get frames unchanged;
// for relay windows a type in neither list is dropped, so a new message type stays on the desktop
// until it is listed. Scrubbed types are dropped as well when there is no scrub hook.
std::optional<std::string> ControlHub::Outgoing(const ControlClient& c, std::string frame) {
  if (!c.remote()) return frame;
  std::string type = MessageType(frame);
  if (among(kRelayPlain, type)) {
    // The type is what decides here, so a plain frame must carry exactly one "type" key to pass.
    if (HasOneTypeKey(frame)) return frame;
    return std::nullopt;
  }
  if (among(kRelayScrubbed, type) && hooks_.scrub) return hooks_.scrub(c, type, std::move(frame));
  return std::nullopt;
}

// Read again at each use, so a role changed through the access_of hook takes effect on windows
// already open. A relay window without a device name gets the least access.
DeviceAccess ControlHub::AccessOf(const ControlClient& c) const {
  if (!c.remote()) return {"full", true};
  if (c.device().empty()) return {"viewer", false};
  if (hooks_.access_of) return hooks_.access_of(c.device());
  const std::string& role = c.kind().relay()->role;
  return {role.empty() ? "full" : role, false};
}

// Viewers get only the listed types. "notice" is not among them, so Notify stays silent for
// viewers and NotifyDirect is the way to reach them. States do not pass through here;
// SendSnapshotTo reduces them instead.
bool ControlHub::MayReceive(const ControlClient& c, std::string_view type) const {
  if (!c.remote()) return true;
  DeviceAccess a = AccessOf(c);
  if (a.role == "full") return true;
  if (among(kViewerAlways, type)) return true;
  return a.watch && among(kViewerWatching, type);
}

void ControlHub::MarkDirty() {
  MarkStale();
  if (hooks_.on_marked) hooks_.on_marked();
}

// Asks for a push like MarkDirty, but without calling the on_marked hook.
void ControlHub::MarkStale() {
  std::lock_guard lk(push_mu_);
  dirty_ = true;
  push_cv_.notify_all();
}

void ControlHub::MarkAsked() {
  {
    std::lock_guard lk(push_mu_);
    asked_ = true;
    push_cv_.notify_all();
    // Cuts short the sleep PushLoop may be in, so that it can change to the shorter gap. This
    // happens under push_mu_, where PushLoop also installs the stop source.
    push_wake_.request_stop();
  }
  if (hooks_.on_marked) hooks_.on_marked();
}

void ControlHub::Notify(ControlClient& c, std::string_view text, bool error) {
  if (!MayReceive(c, "notice")) return;
  c.Enqueue(NoticeFrame(text, error, ""));
}

void ControlHub::NotifyDirect(ControlClient& c, std::string_view text, bool error) {
  c.Enqueue(NoticeFrame(text, error, ""));
}

void ControlHub::NotifyKind(ControlClient& c, std::string_view text, bool error,
                            std::string_view kind) {
  if (!MayReceive(c, "notice")) return;
  std::string frame = NoticeFrame(text, error, kind);
  // A question the user has to answer waits for room instead of being lost.
  if (kind == kApproval) {
    c.EnqueueKept(std::move(frame));
  } else {
    c.Enqueue(std::move(frame));
  }
}

void ControlHub::NotifyAll(std::string_view text, bool error) { NotifyAllOr(text, text, error); }

void ControlHub::NotifyAllOr(std::string_view desk_text, std::string_view relay_text, bool error) {
  for (const auto& c : ListClients(false)) Notify(*c, c->remote() ? relay_text : desk_text, error);
}

// Returns false only when the queue refused the frame. An empty frame, or one this window may not
// receive, counts as sent, so callers do not treat it as a failure.
bool ControlHub::Send(ControlClient& c, std::string frame) {
  if (frame.empty()) return true;
  if (c.remote() && !MayReceive(c, MessageType(frame))) return true;
  return c.Enqueue(std::move(frame));
}

void ControlHub::SendAll(const std::string& frame) {
  for (const auto& c : ListClients(false)) Send(*c, frame);
}

void ControlHub::Print(std::string_view text) {
  if (hooks_.print) {
    hooks_.print(text);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Returns whether the log was written, so that ReportPanic points to error.log only when the
// details are really there.
bool ControlHub::logPanic(std::string_view label, std::string_view what, std::string_view stack) {
  std::string dir = hooks_.log_dir;
  if (dir.empty()) {
    auto d = store::Dir();
    if (!d) return false;
    dir = *d;
  }
  auto st = base::AppendErrorLog(dir + "/error.log",
                                 fmt::format("panic {}: {}\n{}", label, what, stack), clock_);
  return st.has_value();
}

void ControlHub::ReportPanic(ControlClient* c, std::string_view label, std::string_view what) {
  std::string stack = base::StackText();
  Print(fmt::format("quillmoor: panic {}: {}\n{}\n", label, what, stack));
  std::string desk = fmt::format("Something went wrong {}: {}", label, what);
  if (logPanic(label, what, stack))
    desk += ". The details are in error.log in Quillmoor's state directory";
  // The relay text leaves out the exception's own words, which may hold details of this machine.
  std::string relay = fmt::format("Something went wrong {}. The details are on the desktop", label);
  if (c != nullptr) {
    Notify(*c, c->remote() ? relay : desk, true);
  } else {
    NotifyAllOr(desk, relay, true);
  }
}

// Returns true when fn finished and false when it threw. Reporting can throw as well; then only
// the short line is printed, so the exception still does not leave this function.
bool ControlHub::GuardFor(ControlClient* c, std::string_view label,
                          const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    std::string what = CurrentExceptionText();
    try {
      ReportPanic(c, label, what);
    } catch (...) {
      Print(fmt::format("quillmoor: panic {}: {}\n", label, what));
    }
    return false;
  }
}

// Returns shared pointers copied under the lock, so callers can send to or end windows without
// holding mu_, and a window that leaves meanwhile stays valid for them.
std::vector<std::shared_ptr<ControlClient>> ControlHub::ListClients(bool greeted_only) const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ControlClient>> out;
  out.reserve(clients_.size());
  for (const auto& [c, greeted] : clients_) {
    if (!greeted_only || greeted) out.push_back(c);
  }
  return out;
}

size_t ControlHub::ClientCount() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

size_t ControlHub::LocalClientCount() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(),
                                           [](const auto& e) { return !e.first->remote(); }));
}

void ControlHub::CutDevice(const std::string& device) {
  for (const auto& c : ListClients(false)) {
    if (c->remote() && c->device() == device) c->End();
  }
}

bool ControlHub::Spawn(std::function<void(std::stop_token)> fn, ControlClient* tell) {
  return spawnOn(*task_pool_, std::move(fn), tell);
}

// Runs on the pool that also serves the windows' command sequences, so long work here would hold
// up commands; Spawn uses the separate task pool.
bool ControlHub::SpawnShort(std::function<void(std::stop_token)> fn, ControlClient* tell) {
  return spawnOn(*pool_, std::move(fn), tell);
}

// Queues fn with a ticket and the hub's stop token. Close requests that stop and then waits for
// the ticket, so a long fn has to watch the token or it delays closing. When the hub is closing or
// the pool refuses the job, the window in tell hears that the server is busy; tell is not kept for
// later.
bool ControlHub::spawnOn(base::WorkerPool& pool, std::function<void(std::stop_token)> fn,
                         ControlClient* tell) {
  auto ticket = TakeTicket();
  bool queued = ticket != nullptr &&
                pool.Submit(
                    [this, ticket, fn = std::move(fn), st = tasks_stop_.get_token()] {
                      GuardFor(nullptr, "running a task of the window server", [&] { fn(st); });
                    },
                    "running a task of the window server");
  if (!queued && tell != nullptr) NotifyDirect(*tell, base::WorkerPool::kBusyText, true);
  return queued;
}

void ControlHub::SendSnapshotTo(ControlClient& c, const std::string& bytes, const StateMsg& msg) {
  DeviceAccess a = AccessOf(c);
  if (a.role == "full") {
    c.PutState(bytes);
    return;
  }
  std::string reduced = EncodeState(ViewerState(msg, a.watch));
  // A change outside a viewer's reduced state would produce the same bytes again, so it is not
  // sent.
  if (reduced == c.last_viewer_state_) return;
  c.last_viewer_state_ = reduced;
  c.PutState(std::move(reduced));
}

void ControlHub::BroadcastOnLoop() {
  if (hooks_.before_push) hooks_.before_push();
  if (!hooks_.snapshot) return;
  std::shared_ptr<const StateMsg> msg = hooks_.snapshot();
  if (!msg) return;
  std::string bytes = EncodeState(*msg);
  // A mark that changed nothing visible ends here, with no traffic to the windows.
  if (bytes == last_state_) return;
  last_state_ = bytes;
  for (const auto& c : ListClients(true)) SendSnapshotTo(*c, last_state_, *msg);
}

void ControlHub::BroadcastState() {
  if (ClientCount() == 0) return;
  Post([this] { BroadcastOnLoop(); });
}

// The push thread. The first push goes out at once; later ones keep a gap from the one before, so
// a burst of marks becomes few broadcasts. If a dirty mark and an ask are both set, the ask is
// served first and the dirty mark causes another turn, which sends nothing if the state is still
// the same.
void ControlHub::PushLoop(std::stop_token st) {
  base::NameThisThread("qm-push");
  std::optional<base::Clock::MonoTime> last;
  while (true) {
    bool asked = false;
    {
      std::unique_lock lk(push_mu_);
      if (!push_cv_.wait(lk, st, [&] { return dirty_ || asked_; })) return;
      // A pending ask wins; a dirty mark left beside it makes one more turn.
      if (asked_) {
        asked = true;
        asked_ = false;
      } else {
        dirty_ = false;
      }
    }
    // Hold the turn until the gap since the previous push has passed; an ask
    // arriving meanwhile shortens the gap.
    while (last) {
      auto gap = asked ? base::Clock::Duration(kAskedGap) : base::Clock::Duration(kDirtyGap);
      auto deadline = *last + gap;
      if (clock_.Mono() >= deadline) break;
      // A stop source cannot be reset once it has fired, so each sleep gets a fresh one.
      std::stop_source wake;
      {
        std::lock_guard lk(push_mu_);
        // Checked under the same lock that installs the stop source: an ask made before this point
        // is seen here, and a later one finds the new source and ends the sleep.
        if (asked_ && !asked) {
          asked_ = false;
          asked = true;
          continue;
        }
        push_wake_ = wake;
      }
      // Lets a stop of the thread end the sleep too, since SleepUntil watches only the wake token.
      std::stop_callback on_close(st, [&wake] { wake.request_stop(); });
      bool full = clock_.SleepUntil(wake.get_token(), deadline);
      if (st.stop_requested()) return;
      if (full) break;
      std::lock_guard lk(push_mu_);
      if (asked_) {
        asked_ = false;
        asked = true;
      }
    }
    // Taken before the broadcast is posted, so the gap runs from push to push, whatever time the
    // loop needs to build the state.
    last = clock_.Mono();
    BroadcastState();
  }
}

// The order matters: the push thread stops first, then the windows end while tickets can still be
// had, so that their Finish jobs get queued, and only then are tickets refused and the running
// jobs awaited. A job of the hub must not call this, as it would wait for its own ticket.
void ControlHub::Close() {
  std::vector<std::shared_ptr<ControlClient>> clients;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [c, greeted] : clients_) clients.push_back(c);
  }
  pusher_.request_stop();
  if (pusher_.joinable()) pusher_.join();
  for (const auto& c : clients) c->End();
  clients.clear();
  // Every job of the hub (commands, window ends, handed-off work) finishes or
  // is dropped by a closing pool; no new one starts.
  tasks_stop_.request_stop();
  {
    std::unique_lock lk(tasks_->mu);
    tasks_->closed = true;
    // The wait releases the lock, which the ticket destructors need to count down.
    tasks_->cv.wait(lk, [&] { return tasks_->running == 0; });
  }
  // Closed only after the last ticket is gone, so no job of the hub is still running on them.
  task_pool_->Close();
  if (own_pool_) own_pool_->Close();
}

bool ControlHub::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace quillmoor::server
