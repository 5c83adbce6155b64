// One structured pane while it is open: the adapter program that speaks the
// Agent Client Protocol for its agent, found, started, initialised and given
// one session in the pane's folder; the user's prompts queued and sent one
// turn at a time; the agent's permission requests carried to the window and
// its answers back; failures turned into a phase and a plain sentence; and
// everything ended in order when the pane closes.
//
// The agent's updates become entries, plan, usage and status in the update
// bridge the runtime owns. The runtime's lock is never held while calling the
// client, the bridge or the recorder; subscribers are woken through one-slot
// signals, so a watcher that has not looked yet sees one signal for many
// changes.
//
//   auto rt = structured::Runtime::Start({}, opts);      // returns at once
//   (*rt)->Send("fix the tests");                       // queued until ready
//   auto [sig, unsubscribe] = (*rt)->Subscribe();
//   while (sig->Take(stop)) draw((*rt)->Snap());
//   (*rt)->Close();                                      // at most 15 s
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acp/bridge/bridge.h"
#include "acp/client.h"
#include "acp/manifest/node.h"
#include "agent/spec.h"
#include "base/chan.h"
#include "base/error.h"

namespace quillmoor::structured {

using Phase = std::string;
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kNeedsSetup = "needs setup";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kClosed = "closed";

inline constexpr size_t kMaxPrompt = 1048576;
inline constexpr size_t kMaxQueued = 16;
inline constexpr std::chrono::seconds kCloseLimit(15);

// The refusals callers tell apart.
extern const base::Error kErrNotRunning;  // "structured: the agent is not running"
extern const base::Error kErrNoRequest;   // "structured: no such open permission request"

// An explicit adapter command, bypassing the manifest. An empty Env is
// filled with the environment the runtime computes.
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
};

// What the pane needs before it can run.
struct Setup {
  std::string Kind;  // "login", "node" or "install"
  std::string Message;
  std::vector<acp::AuthMethod> Methods;  // "login" only
  std::string Login;                     // the one step to take
};

// A tap for the protocol traffic.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Flush() = 0;
  virtual void Gap(int64_t lost) = 0;
  virtual void Tap(std::string_view direction, std::string_view line) = 0;
};

struct Options {
  agent::Spec Spec;
  std::string Cwd;                                  // absolute
  std::optional<std::vector<std::string>> Environ;  // unset: this process's
  std::vector<acp::MCPServer> MCPServers;           // sent only with the spec's mcp flag
  // Starts a stream recording (the recordings manager's), when set and no
  // Recorder is given.
  std::function<base::Result<std::shared_ptr<structured::Recorder>>()> Records;
  std::shared_ptr<structured::Recorder> Recorder;
  std::optional<structured::Command> Command;
  std::optional<acp::manifest::Probe> Probe;  // unset: the system's
  acp::bridge::Config Bridge;
  std::function<void(acp::Config&)> Client;  // may change the client's configuration
  // An earlier session of this adapter to reopen with session/load when the
  // agent offers it; when it does not, or the load is refused, a new session
  // is opened instead (Snapshot::LoadErr says why).
  std::string LoadSession;
};

// The most updates a session/load replay holds back before the load has
// been answered; a longer replay is applied as it comes.
inline constexpr size_t kMaxHeldReplay = 20000;

// A copy of the pane's state, safe to keep.
struct Snapshot {
  structured::Phase Phase;
  std::string Status;  // the bridge's, only in phase "ready"
  std::string Activity;
  std::optional<acp::bridge::Card> Pending;
  std::vector<acp::bridge::PlanRow> Plan;
  acp::bridge::Usage Usage;
  std::vector<acp::bridge::Entry> Entries;
  int Queued = 0;
  std::string Err;
  std::optional<structured::Setup> Setup;
  std::string Agent;
  int64_t Dropped = 0;
  int64_t TapDropped = 0;
  int64_t ProtocolErrors = 0;
  std::string Session;  // the open protocol session's id, empty until then
  bool Loaded = false;  // the session is Options::LoadSession, reopened
  std::string LoadErr;  // why the earlier session could not be reopened
};

// The one-slot signal a subscriber is woken through.
using Signal = base::Mailbox<bool>;

class Runtime {
 public:
  // Checks the options and starts the runtime in the background. ctx ending
  // finishes it as "closed".
  static base::Result<std::shared_ptr<Runtime>> Start(std::stop_token ctx, Options opts);
  // Ends the pane (as Close) and joins its task.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  base::Status Send(std::string prompt);
  // Drops the queued prompts and stops the running turn.
  base::Status Cancel();
  // Answers the first open ask with that request id.
  base::Status Answer(std::string_view request_id, std::string_view option_id);
  // Answers the open ask whose card has that seq and request id.
  base::Status AnswerCard(uint64_t seq, std::string_view request_id, std::string_view option_id);
  structured::Snapshot Snap() const;
  std::optional<acp::bridge::Detail> DetailOf(std::string_view id) const;
  // A signal set on every change, and the function that forgets it.
  std::pair<std::shared_ptr<Signal>, std::function<void()>> Subscribe();
  // Ends the pane and waits for the run task, at most 15 seconds.
  base::Status Close();

 private:
  struct Waiter;
  class Handler;
  explicit Runtime(Options opts);

  void run();
  bool launch();
  void promptLoop();
  void teardown();
  void finish(std::string_view phase);
  void setPhase(std::string_view phase, std::string err, std::optional<structured::Setup> setup);
  void failure(const base::Error& err);
  bool endsPane(const base::Error& err) const;
  void wakeSubscribers();
  void wakeLoop();
  base::Status answer(uint64_t seq, std::string_view request_id, std::string_view option_id);
  std::string ask(std::stop_token withdrawn, const acp::bridge::Card& card);
  base::Result<structured::Command> resolve(std::optional<structured::Setup>* setup);
  void tapWatch(std::stop_token stop);
  void reportGap();
  bool hold(const acp::Update& u);
  void release(bool apply);

  Options opts_;
  std::shared_ptr<acp::bridge::Bridge> bridge_;
  std::stop_source stop_;  // the runtime's own context
  base::Signal done_;
  std::atomic<int64_t> protocol_errors_{0};

  mutable std::mutex mu_;
  Phase phase_;
  std::optional<structured::Setup> setup_;
  std::string err_;
  std::string agent_;
  std::vector<std::string> queue_;
  bool closed_ = false;
  acp::Client* client_ = nullptr;  // owned by client_owner_, set once by the run task
  std::string session_;
  bool loaded_ = false;
  std::string load_err_;
  // A session/load replay held back until the load is answered: applied to
  // the bridge when it succeeds, dropped when it is refused, so a refused
  // load leaves nothing half-replayed. Guarded by replay_mu_.
  std::mutex replay_mu_;
  bool holding_ = false;
  std::vector<acp::Update> held_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::map<uint64_t, std::shared_ptr<Signal>> subscribers_;
  uint64_t next_subscriber_ = 1;
  std::shared_ptr<structured::Recorder> recorder_;
  // The loop's wake signal: set, and the wait it interrupts.
  bool wake_set_ = false;
  std::stop_source wake_wait_;

  // Outside the lock.
  int64_t reported_drops_ = 0;
  std::once_flag teardown_once_;
  std::unique_ptr<acp::Client> client_owner_;
  std::optional<std::stop_callback<std::function<void()>>> ctx_watch_;
  std::jthread tap_watcher_;
  std::jthread run_;
};

// A text of the adapter's made one safe line: invalid UTF-8 dropped, line
// breaks and tabs as spaces, control and format characters dropped, trimmed,
// cut to limit characters ("…").
std::string clean(std::string_view s, size_t limit);
// What an exited adapter's error stream says: "the agent exited: " and its
// last three non-empty lines, or "the agent exited".
std::string exitText(std::string_view stderr_text);

}  // namespace quillmoor::structured
