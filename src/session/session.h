// A terminal pane's running program.
//
// A Session is the only owner of one pane's program and of its
// pseudo-terminal, and the only source of the pane's status. Start runs the
// program as the leader of a new process session on a fresh terminal; from
// then on one thread runs for the session's whole life, the pane's thread. It
// waits for output and for the program's end together (the terminal and the
// program's pidfd in one poll): it feeds every chunk into the scrollback ring,
// the output scanner and the live subscribers, looks at the screen after it
// (below), and turns the pane exited once the program has gone and its last
// output is read. Close ends the program's whole process session with a
// bounded grace and releases the terminal.
//
// Output offsets count the program's bytes from 0 at the start; together with
// the session's Epoch they let a window resume a stream exactly where it left
// off (SubscribeFrom), or get a full replay preceded by the sequences that
// restore the terminal modes in force.
//
//   auto s = Session::Start({.ID = id, .Argv = {"bash"}, .Cols = 120, .Rows = 40,
//                            .OnChange = [&] { push(); }});
//   auto sub = (*s)->Subscribe();           // backlog, then sub.queue->Recv()...
//   (*s)->WriteString("ls\r");
//   (*s)->Close();
//
// The session is also the only source of the pane's status: lifecycle events
// (ApplyEvent) drive it for agents that report them; until the first event
// sets it, it is read from the screen (output means working, 3 s of quiet
// idle, a bell or a listed phrase waiting). The settle timers run on the
// clock's timer service and are stopped by Close. The session also keeps the
// register of the agent's background work.
//
// Structure and locks. The session is four parts, each under its own lock:
//   - the output (ring, output scanner, subscribers) under the output lock,
//     a leaf: nothing else runs under it. Subscribers get output at once
//     after a pause or typing and every 2 ms during a burst, gathered in one
//     chunk, so that the pane's thread does not wake their readers per chunk;
//   - the status machine (status, turn bookkeeping, input, size, name, timers)
//     under `mu`;
//   - the screen reader (pattern, bell and quiet rules, the watched tail), which
//     looks at the output on the pane's thread after publishing it, coalescing
//     the chunks that came since its last look (at once after a pause, every
//     2 ms at most during a burst, on the same beat as the hand-out) and
//     reading only the tail it needs; the rules use each chunk's own arrival
//     time, and ReadScreenTail first lets the reader catch up with everything
//     published;
//   - the register of background work under its own lock, a leaf.
// Order: resize lock, then the screen reader's, then `mu`, then the output's or
// the register's. Publishing takes only the output lock; a look takes the
// screen reader's and `mu` after it, never while holding the output lock.
//
// Reading its terminal. An agent's program may drop what is typed before it
// reads its terminal (Claude Code does, while it sets up its screen), so the
// session tells when it has begun to: the first sign is bracketed paste
// switched on, a lifecycle event other than the session's start (which the
// agent reports before it reads), text drawn once the terminal's line
// editing is off, or the quiet after its first screen that the screen rules
// take as idle. Without any sign, the session takes it as reading
// kReadingWait after the start. Until then an idle agent reads as starting,
// so that nobody takes it as ready for a prompt. Shells read from the start:
// their terminal keeps what is typed until they read it.
//
// Questions at the start. An agent may report its start and then put a
// question of its own on the screen before it takes a prompt (Claude Code
// asks once whether auto mode should be its default), which no event
// reports. Until it reports anything besides its start, the waiting phrases
// of the screen rules are read on: one on the screen makes an idle pane
// waiting, and an answer (Enter, Escape or a choice's number), or a screen
// without them, makes it idle again.
//
// Change notices (OnChange). The callback is called after every change a
// window should see, never under a session lock and never on a thread the
// session joins: notices are delivered on the program's timer service
// (Notifier), coalesced, one call at a time. The callback should be short (it
// shares that thread with every timer of the program); it may read the
// session, and it may close or destroy it (closing a program that still runs
// waits there for its end, up to 3.5 s, so an owner that can should post that
// elsewhere). Close and the destructor stop the
// notices first: no callback starts once either has begun, and they wait for
// one in progress (unless called from inside it). The change that the program's
// end causes after Close is therefore not notified.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "agent/spec.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "proctree/proctree.h"
#include "session/escape.h"
#include "session/notifier.h"
#include "session/pty.h"
#include "session/ring.h"
#include "session/screen.h"
#include "session/usage.h"

namespace quillmoor::jevgate {
class StatusAssist;  // the outside classifier for quiet panes
}  // namespace quillmoor::jevgate

namespace quillmoor::session {

// What runs in the pane. Shell panes never take the bell rule and never get
// the classifier.
enum Kind : int { KindAgent = 0, KindShell = 1 };

// A structured debug logger: a message and key/value pairs.
using DebugLogger = std::function<void(std::string_view msg,
                                       const std::vector<std::pair<std::string, std::string>>& kv)>;

// Who wrote input. Any other value counts as the user.
enum InputSource : int { InputUser = 0, InputQuillmoor = 1 };

// The pane's status, as the windows show it.
enum class Status : int {
  kStarting = 0,
  kWorking = 1,
  kWaiting = 2,
  kBlocked = 3,
  kIdle = 4,
  kExited = 5,
};
// "starting", "working", ...; "unknown" for any other value.
std::string_view String(Status s);
// "◌", "●", "▲", "!", "○", "×"; "·" for any other value.
std::string_view Symbol(Status s);
// Waiting and blocked ask for the user.
bool NeedsAttention(Status s);

// One recorded terminal size: from output offset `at` on, the terminal was
// Cols by Rows. Seq counts from 1 within the session.
struct SizeMark {
  int64_t Seq = 0;
  int64_t At = 0;
  int64_t Cols = 0;
  int64_t Rows = 0;
  bool operator==(const SizeMark&) const = default;
};

// One output chunk as subscribers receive it; all of them share one copy. A
// chunk holds everything handed out at once: during a burst of output that is
// several of the program's writes (see Session::handOutLocked).
using Chunk = std::shared_ptr<const std::string>;
using ChunkQueue = base::Chan<Chunk>;

// What SubscribeFrom gives.
struct Subscription {
  int64_t id = -1;                    // for Unsubscribe; -1 when the pane has exited
  std::string backlog;                // shown before anything from the queue
  int64_t offset = 0;                 // offset of the backlog's first byte
  bool resumed = false;               // backlog is exactly the output after the offset asked for
  std::shared_ptr<ChunkQueue> queue;  // later chunks; closed when the subscription ends
  int subscribers = 0;                // subscribers after this call
};

struct StartOptions {
  std::string ID{};  // the pane's id
  session::Kind Kind = KindAgent;
  agent::Spec Spec{};  // read at start only
  std::string Name{};
  std::string Cwd{};  // empty: the instance's own
  std::vector<std::string> Argv{};
  std::optional<std::vector<std::string>> Env{};  // absent: the instance's own environment
  int Cols = 0;
  int Rows = 0;
  std::function<void()> OnChange{};                       // may be empty
  std::shared_ptr<jevgate::StatusAssist> StatusAssist{};  // may be null
  base::Clock* Clock = nullptr;                           // null: the machine's clock
  DebugLogger Logger{};                                   // debug entries; dropped when empty
};

// One lifecycle event as the session takes it.
struct Event {
  std::string Name{};              // "UserPromptSubmit", "PreToolUse", "Stop", ...
  std::string Tool{};              // the tool's name, when the event concerns a tool
  std::string NotificationType{};  // for a notification
  std::string Source{};            // how a session started, or a compaction's trigger
  std::string ToolInput{};         // the tool call's input as JSON text
  std::string Agent{};             // the subagent the event comes from; empty for the main agent
};

// What an event alone says of the status: status, detail, and whether the
// event is one the status machine recognises.
std::tuple<Status, std::string, bool> StatusForEvent(std::string_view name, std::string_view tool,
                                                     std::string_view notificationType);

// Where the agent's turn stands (only turnEnded versus the rest matters).
enum TurnState : int { turnNone = 0, turnOpen = 1, turnEnded = 2 };

// A subagent's current tool call.
struct AgentCall {
  std::string tool;
  std::string input;
};

// What an agent said about one item of background work.
struct BackgroundInfo {
  std::string Type{};
  std::string AgentType{};
  std::string Description{};
  std::string Command{};
  bool operator==(const BackgroundInfo&) const = default;
};

// One running item of background work.
struct BackgroundWork {
  std::string ID{};
  BackgroundInfo Info{};
  base::Clock::WallTime Since{};
  bool Listed = false;
  base::Clock::WallTime Confirmed{};
  std::string ConfirmedBy{};
  bool Unverified = false;
};

// One lately ended item of background work.
struct BackgroundEnded {
  BackgroundWork Work{};
  std::string Evidence{};
  base::Clock::WallTime At{};
};

// Classifies input: true when data consists only of the reports a terminal
// emulator sends on its own (query replies, focus changes, wheel and motion
// reports), which must not count as somebody typing.
bool terminalReport(std::string_view data);

class Session {
 public:
  using Time = base::Clock::WallTime;
  static constexpr int kMaxSize = 2000;
  static constexpr size_t kMaxMarks = 512;
  static constexpr size_t kReadBuffer = 32768;
  static constexpr size_t kSubscriberChunks = 512;
  static constexpr int64_t kSubscriberBytes = 2097152;
  static constexpr base::Clock::Duration kReadingWait = std::chrono::seconds(15);

  static base::Result<std::unique_ptr<Session>> Start(StartOptions opts);
  // Stops the notices, closes when the owner did not, then joins the session's
  // threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  Kind kind() const { return kind_; }
  const std::string& Cwd() const { return cwd_; }
  // The program's process id, which is also its process session's id.
  pid_t Pid() const { return tree_.process().Pid(); }

  // Stops the change notices, ends the program's process session (hang-up, up
  // to 500 ms, kill, up to 3 s) and releases the terminal; gives what closing
  // the terminal gave. Safe to call more than once and after the program has
  // exited.
  base::Status Close();
  // Close without waiting (proctree::Ending): the steps run on run (a worker
  // pool's submit) or the clock's timer thread, the grace and the final wait
  // are timers, and done runs once the program is gone and the terminal
  // released (at once, on the caller, when no program runs). Never on this
  // session's own thread, so done may let go of the session; the caller
  // keeps it alive until then. A Close meanwhile waits for this end.
  void CloseAsync(std::function<void()> done, proctree::Ending::Runner run = {});
  bool Closing() const;
  bool Exited() const;
  // What waiting for the program gave; empty while it runs and after a clean exit.
  base::Error ExitErr() const;
  // "exit code 3", "was killed", ...; empty while running, after a clean exit
  // and after Close.
  std::string ExitFailure() const;
  Time StartedAt() const { return started_at_; }
  // The status and its detail.
  std::pair<Status, std::string> status() const;
  // Whether the program has begun to read its terminal (see above), and a
  // token whose stop is requested once it has.
  bool Reading() const { return reading_.stop_requested(); }
  std::stop_token ReadingSign() const { return reading_.get_token(); }
  // Waits until the program reads its terminal, or until kReadingWait after
  // the start, or until it ends; false on stop.
  bool WaitReading(std::stop_token stop);

  // Writes input to the program. Empty input does nothing; input to an exited
  // pane fails with "pane <id> has exited; nothing is listening for input".
  base::Result<size_t> WriteFrom(InputSource src, std::string_view data);
  base::Result<size_t> Write(std::string_view data) { return WriteFrom(InputUser, data); }
  // As WriteFrom, but writes only what the terminal takes now and never waits
  // (see Pty::WriteSome); `more` marks the rest of an input already counted,
  // which is not counted as typing again. The rest goes once InputWaitFd says
  // there is room.
  base::Result<size_t> WriteSomeFrom(InputSource src, std::string_view data, bool more);
  // A descriptor to wait on for room in the terminal's input (Pty::WaitFd).
  base::Result<base::UniqueFd> InputWaitFd();
  base::Status WriteStringFrom(InputSource src, std::string_view text);
  base::Status WriteString(std::string_view text) { return WriteStringFrom(InputUser, text); }
  // Writes of input counted as typing (not the rest of a write already
  // counted, not the terminal's own replies), counted before the bytes go in.
  int64_t TypedWrites() const;

  void Resize(int cols, int rows);
  std::pair<int, int> Size() const;
  // The marks with a greater seq, oldest first, and a signal fired when the
  // next mark is recorded.
  std::pair<std::vector<SizeMark>, std::shared_ptr<base::Signal>> SizeMarks(int64_t after) const;

  std::string Name() const;
  void SetName(std::string name);

  // Subscribes, resuming after offset `from` when epoch matches and the bytes
  // are still held, with a full replay otherwise.
  Subscription SubscribeFrom(int64_t epoch, int64_t from);
  // A full replay.
  Subscription Subscribe() { return SubscribeFrom(0, -1); }
  void Unsubscribe(int64_t id);
  int Subscribers() const;
  // The start time in microseconds since 1970 UTC; offsets hold only under it.
  int64_t Epoch() const;
  bool AltScreen() const;
  bool BracketedPaste() const;
  // Total output bytes so far.
  int64_t Written() const;

  // ---- Status from lifecycle events ----

  // Applies one lifecycle event: compaction, stale notifications, the turn
  // bookkeeping and the status rule; notifies when the status, detail or tool
  // input changed.
  void ApplyEvent(const Event& ev);
  // When the current status began.
  Time StatusSince() const;
  // The tool input kept with the status.
  std::string ToolInput() const;
  // Whether a lifecycle event has set the status (the screen is no longer read).
  bool HooksReported() const;
  void SetStatusFull(session::Status st, std::string detail, std::string toolInput);
  void SetStatus(session::Status st, std::string detail) {
    SetStatusFull(st, std::move(detail), "");
  }
  // For a working pane with events: settles it idle once events and output
  // have stopped for 10 s (a compaction whose end is never reported).
  void SettleWhenQuiet();
  // The compaction rule: status, detail and whether it handled the event.
  std::tuple<session::Status, std::string, bool> CompactionStatus(std::string_view name,
                                                                  std::string_view source);
  // A bare notification that would turn an idle agent with nothing running waiting.
  bool IsStaleNudge(std::string_view name, std::string_view tool,
                    std::string_view notificationType) const;
  // The refused-tool rule applied to any event.
  std::pair<session::Status, std::string> ResolveBlocked(std::string_view name,
                                                         std::string_view tool, session::Status st,
                                                         std::string detail);

  // ---- Screen reading ----

  // The bottom of the screen, after everything published so far (the screen
  // reader catches up first); keeps the tail refreshed with the output for 30 s.
  // ChangedAt is the arrival time of the newest chunk of the look that first
  // showed the change.
  session::ScreenTail ReadScreenTail();
  // The screen tail judged by the agent's wake rule.
  session::WakeReading ReadWakeReading();
  // The last typed write by the user, by the program itself; zero when never.
  Time LastUserInput() const;
  Time LastQuillmoorInput() const;
  // The plain text of the newest n bytes of output (everything for n <= 0).
  std::string RecentText(int64_t n) const;

  // ---- Background work ----

  // One hook event's background start or end; SessionStart clears the register.
  void NoteBackgroundWork(std::string_view event, std::string_view action, const std::string& id,
                          const BackgroundInfo& info);
  void NoteBackground(std::string_view event, std::string_view action, const std::string& id) {
    NoteBackgroundWork(event, action, id, {});
  }
  // The agent's end-of-turn list of running work.
  void SetBackgroundWork(const std::vector<std::string>& ids,
                         const std::map<std::string, BackgroundInfo>& infos);
  void SetBackground(const std::vector<std::string>& ids) { SetBackgroundWork(ids, {}); }
  // Ends every item with this id or its bare id, now.
  bool EndBackgroundWork(const std::string& id, const std::string& evidence);
  // Ends matching items only when the evidence is newer than their sighting
  // and their last confirmation.
  bool EndBackgroundWorkSeen(const std::string& id, Time at, const std::string& evidence);
  // Records a newer sign that the item (exact id) is running.
  bool ConfirmBackgroundWork(const std::string& id, Time at, const std::string& by);
  // The 30-minute unverified rule and the 2-minute life of ended items.
  bool RefreshBackground(Time now);
  // Running items by Since, ties by ID.
  std::vector<session::BackgroundWork> ListBackgroundWork() const;
  // Ended items of the last 2 minutes, oldest first.
  std::vector<session::BackgroundEnded> ListBackgroundEnded() const;
  int BackgroundTasks() const;
  int BackgroundVerified() const;

  // ---- Resource usage ----

  // What the pane's process tree costs now; zero once exited.
  session::Usage ReadUsage();

 private:
  using Duration = base::Clock::Duration;
  using LogEntries =
      std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

  struct Subscriber {
    std::shared_ptr<ChunkQueue> ch;
    std::deque<int64_t> sizes;  // lengths put in ch, not yet known to be taken
    int64_t queued = 0;         // their sum
  };

  // The output: what the pump writes and the subscribers read.
  struct Output {
    mutable std::mutex mu;
    Ring history;
    BellScanner scanner;
    int64_t written = 0;
    Time last{};  // when the last chunk arrived
    std::map<int64_t, Subscriber> subs;
    int64_t next_sub = 0;
    bool ended = false;   // the program has exited: nobody new subscribes
    bool unread = false;  // output the screen reader has not looked at yet
    bool bell = false;    // whether that output rang the bell
    std::string pending;  // output not yet handed to the subscribers
    std::chrono::steady_clock::time_point handed{};      // when output was last handed to them
    std::chrono::steady_clock::time_point arrived_at{};  // when the last chunk arrived
    bool deferred = false;                               // pending waits for the next look
    int64_t typed_seen = 0;  // typed_writes_ when the last chunk arrived
    EscapeTokenizer drawn;   // finds text drawn among the sequences, until reading
  };

  // The screen reader's own state; mu serialises its looks.
  struct Screen {
    std::mutex mu;
    Time tail_asked{};
    bool tail_watched = false;
    std::string tail_text;
    Time tail_changed{};
  };

  // The register of background work.
  struct Register {
    mutable std::mutex mu;
    std::map<std::string, session::BackgroundWork> running;
    std::vector<session::BackgroundEnded> ended;
  };

  explicit Session(const StartOptions& opts, base::Clock& clock);

  // The pane's thread: output, looks and the program's end.
  void run();
  bool publish(std::span<const char> chunk);
  // The program's wait status when it has ended (reaped now), else nullopt.
  std::optional<base::Result<int>> reapIfEnded();
  // Hands out the gathered output and reads the screen.
  void look();
  // Turns the pane exited, with what waiting for the program gave.
  void exited(const base::Result<int>& st);
  base::Status releasePTY();
  void changed();
  // The agent reported more than its start: no more questions at the start.
  void endStartQuestions();
  // The program reads its terminal from now on: says so once.
  void noteReading();
  // Arms the end of waiting for the program to read; mu_ held.
  void armReadingWaitLocked();
  // Whether this output, with the modes it left, shows the program reading.
  bool readingSignLocked(std::span<const char> chunk);
  // The bookkeeping of input about to be written (typing marks, the waiting
  // rule); fails for an exited or closed pane.
  base::Status noteInput(InputSource src, std::string_view data, bool more);
  void markSizeLocked(int cols, int rows);
  // Hands the pending output to every subscriber as one chunk; the queues
  // to wake once the output lock is let go are added to wake.
  void handOutLocked(std::vector<std::shared_ptr<ChunkQueue>>& wake);
  void handOutDeferred();
  static void settle(Subscriber& s);
  Time lastOutput() const;
  // Moves the moments the settles measure from back to now when the wall
  // clock was set behind them; mu_ held.
  void clockSetBackLocked(Time now);

  // The screen reader: one look at what was published since the last.
  void readOutput();
  bool screenRulesLocked(bool bell, Time last, const std::optional<std::string>& window);
  // The rule for questions at the start, once the agent has reported its start.
  bool startQuestionLocked(Time last, const std::optional<std::string>& window);
  bool ownRedrawLocked(Time t) const;
  // The bytes the pattern rule reads, with the output lock held; nullopt when
  // the rule has nothing to read.
  std::optional<std::string> patternWindowLocked() const;
  void refreshTail(std::string_view newest, bool cut, Time last);

  // The status machine, under mu.
  struct TurnResult {
    session::Status status;
    std::string detail;
    bool set;
  };
  TurnResult turnLocked(session::Status st, std::string detail, bool recognised, const Event& ev);
  std::optional<TurnResult> subagentLocked(session::Status st, std::string detail, const Event& ev);
  TurnResult resolveBlockedLocked(session::Status st, std::string detail, bool set,
                                  std::string_view name, std::string_view tool);
  TurnResult settledLocked() const;
  bool setStatusLocked(session::Status st, std::string detail, std::string toolInput);
  void noteHooksLocked();

  // The settle timers, on the clock's timer service; each looks under mu.
  void armLocked(uint64_t id, Duration d, std::function<void()> fn);
  std::vector<std::unique_ptr<base::Timer>> takeTimersLocked();
  void startQuietSettleLocked();
  void startAnsweredSettleLocked(uint64_t seq);
  void armAnsweredLocked(uint64_t id, uint64_t seq);
  void startTurnGuessLocked(uint64_t seq);
  void settleIdle(uint64_t id);
  void settleAnswered(uint64_t id, uint64_t seq);
  void guessTurn(uint64_t id, uint64_t seq);

  // The classifier hand-off, a task of its own (it waits for the classifier).
  void assistIdle(std::stop_token stop, int64_t written, Time since);
  bool assistStillLocked(int64_t written, Time since) const;
  bool spawn(std::function<void(std::stop_token)> fn);
  void stopTasks();
  // What both closes do first: no more notices, timers or classifier tasks.
  void beginClose();

  // Background work, under the register's lock; log entries are written after it.
  void endBackgroundLocked(const std::string& id, const std::string& evidence, Time at, bool& ended,
                           LogEntries& log);
  void recordEndedLocked(session::BackgroundWork w, std::string evidence, Time at, LogEntries& log);
  void debug(const LogEntries& log) const;

  // Set by Start, never changed afterwards.
  const std::string id_;
  const Kind kind_;
  const std::string cwd_;
  std::unique_ptr<Pty> pty_;
  proctree::Tree tree_;  // the program; ends its whole process session
  base::Clock& clock_;
  const DebugLogger logger_;
  Time started_at_{};
  std::vector<std::string> patterns_waiting_;  // folded phrases
  std::vector<std::string> patterns_idle_;
  std::optional<agent::WakeRule> wake_;
  std::shared_ptr<jevgate::StatusAssist> assist_;
  Duration idle_after_{};
  Duration answer_quiet_{};

  Notifier notifier_;
  Output out_;
  Screen screen_;
  Register register_;
  // What the pump asks before waking the screen reader: whether anybody reads
  // the screen (no lifecycle event yet, or the tail watched).
  std::atomic<bool> hooks_seen_flag_{false};
  std::atomic<bool> tail_watched_flag_{false};
  std::atomic<bool> start_questions_flag_{true};  // start_questions_, read without mu
  // Stopped once the program reads its terminal.
  std::stop_source reading_;

  // The status machine.
  mutable std::shared_mutex mu_;
  std::string name_;
  Status status_ = Status::kStarting;
  std::string detail_;
  std::string tool_input_;
  Time status_since_{};
  base::Error exit_err_;
  std::string exit_failure_;
  bool closing_ = false;
  bool closed_ = false;
  bool hooks_seen_ = false;
  bool tool_question_ = false;
  // The agent has reported nothing but its start, so the screen is read for a
  // question it asks at the start; and whether the pane waits on one.
  bool start_questions_ = true;
  bool start_question_ = false;
  std::string blocked_tool_;
  TurnState turn_ = turnNone;
  int stray_tools_ = 0;
  std::string asking_agent_;
  std::map<std::string, AgentCall> agent_calls_;
  bool compacting_ = false;
  int64_t answered_at_ = 0;
  bool saw_input_ = false;
  std::atomic<int64_t> typed_writes_{0};  // written under mu_, read without it
  Time last_user_input_{};
  Time last_quillmoor_input_{};
  int cols_ = 0;
  int rows_ = 0;
  std::vector<SizeMark> marks_;
  int64_t mark_seq_ = 0;
  std::shared_ptr<base::Signal> sized_;
  Time resized_at_{};
  bool settling_ = false;
  bool reading_armed_ = false;  // the end of waiting for a reading sign is armed
  uint64_t hook_seq_ = 0;
  Time answered_time_{};
  std::map<uint64_t, std::unique_ptr<base::Timer>> timers_;  // the settles and turn guesses
  uint64_t next_timer_ = 0;

  std::mutex resize_mu_;  // serialises resizing and releasing the terminal; before mu
  base::Signal reaped_;
  // The end CloseAsync began, told of the reap; ended_ fires once it is over.
  std::mutex ending_mu_;
  std::shared_ptr<proctree::Ending> ending_;      // under ending_mu_
  std::mutex ended_mu_;                           // after ending_mu_
  std::vector<std::function<void()>> also_done_;  // later CloseAsyncs', under ended_mu_
  base::Signal ended_;

  // Resource usage, measured under a lock of its own.
  std::shared_mutex usage_mu_;
  UsageMeter meter_;
  std::atomic<bool> exited_{false};

  // The classifier hand-offs. tasks_mu_ is taken after mu_, never before it.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::stop_source tasks_stop_;
  std::list<Task> tasks_;

  // Last, so that it is joined before anything it uses goes away.
  std::jthread thread_;
};

}  // namespace quillmoor::session
