// The control connection: one WebSocket per window at /ws/control, through
// which the window sends commands (JSON objects) and receives messages (JSON
// objects keyed "type"), and the state push that keeps every window's picture
// current.
//
// No thread belongs to a window. The socket is asynchronous on the I/O pool;
// the frames a window sends wait in its inbox and are decoded and dispatched
// one after another by a sequence on the instance's worker pool, so that a
// command that waits for the loop holds back that window's later commands
// only. When 64 commands (or 8 MiB) wait, the socket stops reading until
// half have been handled: a fast window is slowed, never dropped, and a burst
// of any length is answered in order.
//
// The way out is driven by write completions: a bounded queue of ordinary
// frames (64; a frame that finds it full is dropped for that window only) and
// a one-slot mailbox holding the newest state; when the socket has written a
// frame the next one is handed over. A slow window costs at most 64 frames
// and one state, and never holds back the loop or another window. Notices the
// user must answer (kind "approval") are never dropped: when the queue is
// full they wait beside it and are written first once there is room.
//
// Keepalive: the socket pings every 30 s and a pong not seen within 15 s ends
// it (a window that stops reading is found the same way, since pings queue
// behind its unwritten frames); a frame not written within 10 s ends it too.
//
// Work a command hands off (listing a folder, a key command, a picture) runs
// on the same worker pool through Spawn, which refuses with a notice when the
// pool's queue is full; Close waits for every job the hub started.
//
//   ControlHub hub(loop, hooks);
//   // in the window server's /ws/control handler:
//   hub.Accept(ws, req, window_info);
//   // whenever the model changed:
//   hub.MarkDirty();
//   hub.Close();
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/worker_pool.h"
#include "net/http.h"
#include "server/commands.h"
#include "server/per_hub.h"
#include "server/window.h"

namespace quillmoor::server {

class Loop;
struct StateMsg;

// At most n calls within a sliding span of time.
class RateLimiter {
 public:
  explicit RateLimiter(base::Clock* clock = nullptr) : clock_(clock) {}
  // True when fewer than n calls were allowed within the last span; the call
  // is then recorded.
  bool Allow(size_t n, std::chrono::nanoseconds span);

 private:
  std::mutex mu_;
  std::vector<base::Clock::MonoTime> times_;
  base::Clock* clock_;
};

// One open control socket.
class ControlClient : public std::enable_shared_from_this<ControlClient> {
 public:
  static constexpr size_t kOutCapacity = 64;
  // Frames that must not be dropped may wait beyond kOutCapacity, up to this.
  static constexpr size_t kKeptCapacity = 1024;
  // Commands read but not yet handled at which the socket stops reading; it
  // reads again once half of them have been handled.
  static constexpr size_t kInboxFrames = 64;
  static constexpr size_t kInboxBytes = 8 << 20;
  static constexpr std::chrono::seconds kWriteLimit{10};

  ControlClient(std::shared_ptr<net::WebSocket> ws, WindowInfo info, bool page,
                base::Clock* clock = nullptr);
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  const WindowInfo& info() const { return info_; }
  const WindowKind& kind() const { return info_.kind; }
  bool remote() const { return info_.kind.is_relay(); }
  const std::string& device() const { return info_.kind.device(); }
  // The upgrade request carried an Origin header: the socket belongs to a page.
  bool page() const { return page_; }
  // The connection has ended.
  bool gone() const { return gone_.load(); }

  // Queues an encoded frame without waiting; false when 64 frames are waiting
  // (the frame is dropped) or the connection has ended.
  bool Enqueue(std::string frame);
  // Queues a frame that must not be lost to a full queue (a question the user
  // has to answer); false only when the connection has ended.
  bool EnqueueKept(std::string frame);
  // Replaces the unsent state with bytes and wakes the writer.
  void PutState(std::string bytes);
  // Takes the unsent state, if any.
  std::optional<std::string> TakeState();

  // Per-window limits of two commands.
  RateLimiter& start_agent_limit() { return start_agent_limit_; }
  RateLimiter& attach_image_limit() { return attach_image_limit_; }

  // What was last pushed by the Team panel, team graph and structured-pane
  // feeds; read and written on the command loop only.
  struct FeedMarks {
    std::string team_root, team_sent, graph_root, graph_sent, struct_id, struct_sent;
  };
  FeedMarks& feeds() { return feeds_; }
  std::atomic<int32_t>& artifacts_told() { return artifacts_told_; }

 private:
  friend class ControlHub;

  // The writer: when no frame is being written, hands the socket the next
  // queued frame or, with none, the newest state; the write's completion
  // calls it again. Frames pass filter_ first (nullopt drops one). A failed
  // write ends the connection.
  void Kick();
  // A frame read from the socket (on an I/O thread); true when the inbox was
  // idle, so the caller must start a drain.
  bool Received(std::string_view data);
  // The next frame read, or nullopt when none waits or the connection has
  // ended (the drain then stops; the next Received starts another).
  std::optional<std::string> TakeCommand();
  // Marks the connection ended, ends the socket and, the first time, runs
  // on_end_.
  void End();

  std::shared_ptr<net::WebSocket> ws_;
  const WindowInfo info_;
  const bool page_;
  std::atomic<bool> gone_{false};
  std::atomic<int32_t> artifacts_told_{0};

  // Set by the hub before the socket starts.
  std::function<std::optional<std::string>(std::string)> filter_;
  std::function<void()> on_end_;
  std::function<void()> restart_drain_;
  std::shared_ptr<base::WorkerPool::Sequence> seq_;

  std::mutex mu_;  // guards everything below up to inbox_bytes_
  std::deque<std::string> out_;
  std::optional<std::string> pending_;
  bool writing_ = false;       // a frame is with the socket
  bool draining_ = false;      // a drain is queued or running
  bool held_for_out_ = false;  // commands wait for the window to read answers
  bool paused_ = false;        // the socket stopped reading for a full inbox
  bool ended_ = false;         // End ran
  std::deque<std::string> inbox_;
  size_t inbox_bytes_ = 0;

  // Command loop only.
  std::string last_viewer_state_;
  FeedMarks feeds_;

  RateLimiter start_agent_limit_;
  RateLimiter attach_image_limit_;
};

// What the hub needs from the rest of the window server. Every member may be
// left empty.
struct ControlHooks {
  // The hello message for a window, encoded; built on the loop.
  std::function<std::string(ControlClient&)> hello;
  // The state picture, built on the loop. Without it no state is sent.
  std::function<std::shared_ptr<const StateMsg>()> snapshot;
  // Gives the Team panel, team graph and structured-pane feeds their turn
  // before each state push; on the loop.
  std::function<void()> before_push;
  // A relay device's current access. Without it a relay window counts as a
  // viewer without watching when it names no device, else as its
  // WindowInfo::role ("full" when empty).
  std::function<DeviceAccess(const std::string& device)> access_of;
  // The relay scrubbing of an outgoing frame for a relay window (the types
  // with rules of their own: state, agents, conversationPage, notice,
  // teamResult, permissionAnswer, batonError). nullopt drops it. Without it
  // those types are dropped for relay windows.
  std::function<std::optional<std::string>(const ControlClient&, std::string_view type,
                                           std::string frame)>
      scrub;
  // Asks the git loop for a refresh now.
  std::function<void()> git_now;
  // Told each time something marks the state changed (MarkDirty, MarkAsked),
  // after the hub's own lock is let go; the layout save follows changes so.
  std::function<void()> on_marked;
  // Called when the last window on this machine disconnected.
  std::function<void()> on_last_client_gone;
  // A window's connection ended: drop its conversation views and desk use.
  std::function<void(ControlClient&)> on_window_gone;
  // The window server the dispatcher's handlers reach through their context.
  Server* server = nullptr;
  // The error log's folder for panic reports; empty: the state directory.
  std::string log_dir;
  base::Clock* clock = nullptr;  // null: the machine's clock
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds pong_timeout{15'000};
  // The instance's worker pool for the windows' commands and the work they
  // hand off; null: the hub makes a small one of its own.
  base::WorkerPool* pool = nullptr;
  // Where failures are printed; null: standard error.
  std::function<void(std::string_view)> print;
};

class ControlHub {
 public:
  // A longer message ends the window's connection, except a picture being
  // attached, which may take up to kMaxPictureMessage and is answered by the
  // picture rule ("that picture is too large to attach") instead.
  static constexpr size_t kMaxMessage = 1 << 20;
  static constexpr size_t kMaxPictureMessage = 12 << 20;
  static constexpr std::chrono::milliseconds kDirtyGap{100};
  static constexpr std::chrono::milliseconds kAskedGap{5};

  ControlHub(Loop& loop, ControlHooks hooks);
  // Closes.
  ~ControlHub();
  ControlHub(const ControlHub&) = delete;
  ControlHub& operator=(const ControlHub&) = delete;

  // Takes over an accepted /ws/control socket (the caller checked the request
  // is authorised). Call once per socket; it starts the socket.
  void Accept(std::shared_ptr<net::WebSocket> ws, const net::Request& req, const WindowInfo& win);

  // The model changed: push within 100 ms of the previous push.
  void MarkDirty();
  // Only the figures the state shows went stale (process usage, spend): push
  // the same way, without noting a change of the model to its watchers.
  void MarkStale();
  // A window's command took effect: push within 5 ms of the previous push.
  void MarkAsked();

  // Sending. Each passes the window's receive rules and never waits; a frame
  // that finds the window's queue full is dropped for that window.
  void Notify(ControlClient& c, std::string_view text, bool error);
  void NotifyAll(std::string_view text, bool error);
  // Desk windows get desk_text, relay windows relay_text.
  void NotifyAllOr(std::string_view desk_text, std::string_view relay_text, bool error);
  // A notice with a kind (for example "approval"); one the user must answer is
  // kept until there is room instead of being dropped.
  void NotifyKind(ControlClient& c, std::string_view text, bool error, std::string_view kind);
  // A notice that skips the receive rules (a refusal a viewer device must see).
  void NotifyDirect(ControlClient& c, std::string_view text, bool error);
  // Sends an encoded message (a JSON object with "type"). False only when the
  // window's queue is full; true when queued or when the window may not get it.
  bool Send(ControlClient& c, std::string frame);
  // Whether the window may receive a message of that type (a viewer device
  // gets only a few); windows on this machine and full devices get all.
  bool MayReceive(const ControlClient& c, std::string_view type) const;
  void SendAll(const std::string& frame);

  // Reports an exception escaped from server work, as the windows see it:
  // printed, written to error.log with the word panic, and an error notice to
  // that window (or, with none, to every window).
  void ReportPanic(ControlClient* c, std::string_view label, std::string_view what);
  // Runs fn, reporting an exception under label to c (or to every window).
  bool GuardFor(ControlClient* c, std::string_view label, const std::function<void()>& fn);

  // A copy of the connected windows; with greeted_only, only those that got
  // their first state.
  std::vector<std::shared_ptr<ControlClient>> ListClients(bool greeted_only) const;
  size_t ClientCount() const;
  size_t LocalClientCount() const;

  // The window's access right now: "full" for windows on this machine.
  DeviceAccess AccessOf(const ControlClient& c) const;

  // Posts fn to the loop (waiting for room); it is skipped if the hub is
  // destroyed before it runs, and the hub's destruction waits for it while
  // it runs. False when the loop is closed.
  bool Post(std::function<void()> fn);
  // The same, waiting until fn has run; false when it did not.
  bool AskDone(std::function<void()> fn);

  // Adds a feature's commands to the hub's table. Only while the window
  // server is being built: once the table is sealed, adding is a mistake in
  // the program and it stops, naming the command.
  void AddCommands(std::vector<CommandEntry> entries);
  // Fixes the table; the first window (Accept) does so too. Idempotent.
  void SealCommands();
  // The hub's one table of commands, sealed by the call.
  const CommandTable& commands() const;
  // The table's entry of that exact name, or nullptr.
  CommandRef FindCommand(std::string_view name) const { return commands().Find(name); }
  // What the hub keeps for its command groups.
  HubParts& parts() const { return parts_; }

  // Ends every connection of a relay device (its role changed or it was
  // revoked); the windows reconnect under the new role.
  void CutDevice(const std::string& device);

  // Runs fn on the hub's own task threads (work a command hands off: a git
  // command, an export, a wait for the user's approval); the token is
  // stopped when the hub closes, and Close waits for it. False when the
  // threads' queue refused it: then `tell`, when given, gets the busy notice.
  // They are not the worker pool's: a task may wait long, even for another
  // window's command (an approval), and the windows' commands run there.
  bool Spawn(std::function<void(std::stop_token)> fn, ControlClient* tell = nullptr);
  // Spawn on the windows' own threads, for short work that must not wait
  // behind long tasks (quitting, restarting): a folder on a hung mount may
  // hold every task thread.
  bool SpawnShort(std::function<void(std::stop_token)> fn, ControlClient* tell = nullptr);
  // Spawn for a window's command: that window hears of a refusal.
  bool SpawnFor(ControlClient* tell, std::function<void(std::stop_token)> fn) {
    return Spawn(std::move(fn), tell);
  }
  base::WorkerPool& pool() { return *pool_; }
  // The threads of Spawn: for work beside a task that may take long (a
  // worktree's checkout hook), which the windows' commands must not wait for.
  base::WorkerPool& taskPool() { return *task_pool_; }

  // Pushes the state now if it changed (on the loop). For the push timing and
  // for code that must push at once.
  void BroadcastOnLoop();
  // Puts a state for one window (the full bytes, or a viewer's reduced copy).
  void SendSnapshotTo(ControlClient& c, const std::string& bytes, const StateMsg& msg);

  // Ends every connection and the push task; idempotent.
  void Close();
  bool Closed() const;

 private:
  void Greet(const std::shared_ptr<ControlClient>& c);
  // Handles the window's waiting commands, on its sequence.
  void Drain(const std::shared_ptr<ControlClient>& c);
  // Runs fn on the window's sequence, counted as a task of the hub.
  void OnSequence(const std::shared_ptr<ControlClient>& c, std::function<void()> fn);
  void Finish(const std::shared_ptr<ControlClient>& c);
  std::optional<std::string> Outgoing(const ControlClient& c, std::string frame);
  void PushLoop(std::stop_token st);
  void BroadcastState();
  bool logPanic(std::string_view label, std::string_view what, std::string_view stack);
  void Print(std::string_view text);

  // Whether the hub still exists, for closures waiting on the loop.
  struct Life {
    std::mutex mu;
    bool alive = true;
  };
  std::function<void()> Bound(std::function<void()> fn);

  Loop& loop_;
  ControlHooks hooks_;
  // The table as it is being built, then the sealed one.
  mutable std::mutex commands_mu_;
  mutable std::vector<CommandEntry> building_;         // under commands_mu_
  mutable std::unique_ptr<const CommandTable> table_;  // set once, under commands_mu_
  mutable std::atomic<const CommandTable*> sealed_{nullptr};
  mutable HubParts parts_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  base::Clock& clock_;

  mutable std::mutex mu_;  // guards clients_, closed_
  std::map<std::shared_ptr<ControlClient>, bool> clients_;
  bool closed_ = false;

  // Command loop only.
  std::string last_state_;

  // Push timing.
  std::mutex push_mu_;
  std::condition_variable_any push_cv_;
  bool dirty_ = false;
  bool asked_ = false;
  std::stop_source push_wake_;  // requested when asked arrives during a wait

  // The jobs of this hub on the pool: counted so that Close can wait for them.
  struct Tasks {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    bool closed = false;
  };
  // Held by each job, queued or running; its destruction counts the job out.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<Tasks> t) : t_(std::move(t)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<Tasks> t_;
  };
  // A ticket for a new job; null once the hub is closing.
  std::shared_ptr<Ticket> TakeTicket();
  bool spawnOn(base::WorkerPool& pool, std::function<void(std::stop_token)> fn,
               ControlClient* tell);
  std::unique_ptr<base::WorkerPool> own_pool_;
  base::WorkerPool* pool_ = nullptr;
  std::unique_ptr<base::WorkerPool> task_pool_;
  std::shared_ptr<Tasks> tasks_ = std::make_shared<Tasks>();
  std::stop_source tasks_stop_;

  std::jthread pusher_;
};

}  // namespace quillmoor::server
