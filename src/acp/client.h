// One connection to one Agent Client Protocol adapter: a program that speaks
// JSON-RPC 2.0, one object per line, on its standard input and output.
//
// The adapter runs as the leader of a process session of its own, so Close
// ends everything it started, also when it traps signals. Nothing the adapter
// does can hold the program up: the reader hands responses to one-slot reply
// queues, serves the agent's requests on tasks of their own (at most
// MaxAgentRequests), and offers standard-error lines and tap copies to bounded
// queues without waiting; outgoing messages go through a bounded queue that
// refuses rather than waits. Every wait of Close has a limit.
//
//   acp::Config cfg;
//   cfg.Path = "/usr/bin/gemini";
//   cfg.Args = {"--acp"};
//   cfg.Handler = bridge;
//   auto client = acp::Client::Start(std::move(cfg));
//   auto init = (*client)->Initialize({});
//   auto session = (*client)->NewSession({}, "/home/me/project", {});
//   auto stop = (*client)->Prompt({.stop = token}, *session, "fix the tests");
//   (*client)->Close();
//
// The handler's Update runs on the reader, one update at a time in arrival
// order: it should hand the update on quickly, since the next line waits for
// it. Permission runs on the request's own task and may take as long as the
// user does; its stop token fires when the request is withdrawn. Close
// returns within its bounds whatever a callback does, but destroying the
// client joins the tasks that call them, so the handler, Stderr and Tap must
// return once the client is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "acp/types.h"
#include "base/chan.h"
#include "base/error.h"

namespace quillmoor::acp {

// What a call waits under: the caller's stop (a cancellation) and an optional
// deadline. A stop fails the call with base::kErrCanceled, a passed deadline
// with base::kErrDeadline.
struct Context {
  std::stop_token stop{};
  std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// How the client asks the rest of the program.
class Handler {
 public:
  virtual ~Handler() = default;
  // The chosen option id, or empty to decline. withdrawn fires when the
  // request no longer needs an answer (its session was cancelled, the client
  // closed, or the adapter went away).
  virtual std::string Permission(std::stop_token withdrawn, const PermissionRequest& req) = 0;
  // One decoded session update.
  virtual void Update(const acp::Update& update) = 0;
};

// Direction words of the tap.
inline constexpr std::string_view kTapIn = "in";    // a line read from the agent
inline constexpr std::string_view kTapOut = "out";  // a line written to it

struct Config {
  std::string Path;               // the adapter's executable; absolute
  std::vector<std::string> Args;  // its arguments (the program name is added)
  std::string Dir;                // its working folder; empty: ours
  // Its whole environment; unset: MinimalEnv().
  std::optional<std::vector<std::string>> Env;
  std::shared_ptr<acp::Handler> Handler;  // required
  // Each line of the adapter's standard error, without its line end.
  std::function<void(std::string_view line)> Stderr;
  // Told of each protocol error by its text.
  std::function<void(std::string_view text)> OnProtocolError;
  // A copy of every message in both directions (kTapIn, kTapOut).
  std::function<void(std::string_view direction, std::string_view message)> Tap;
  std::string ClientName;                   // default "quillmoor"
  std::string ClientVersion;                // may stay empty
  std::chrono::nanoseconds ExitGrace{};     // default 750 ms
  std::chrono::nanoseconds SetupTimeout{};  // default 60 s
  int64_t MaxLineBytes = 0;                 // default 64 MiB, newline included
  int MaxAgentRequests = 0;                 // default 32
};

// Defaults of Config and the client's fixed sizes.
inline constexpr std::chrono::milliseconds kDefaultExitGrace(750);
inline constexpr std::chrono::seconds kDefaultSetupTimeout(60);
inline constexpr int64_t kDefaultMaxLineBytes = 64ll << 20;
inline constexpr int kDefaultMaxAgentRequests = 32;
inline constexpr size_t kOutboxSize = 256;
inline constexpr size_t kStdoutBuffer = 1 << 20;
inline constexpr size_t kStderrBuffer = 32 << 10;
inline constexpr size_t kStderrLineLimit = 64 << 10;
inline constexpr size_t kStderrTail = 4096;
inline constexpr size_t kStderrQueue = 256;
inline constexpr size_t kTapQueue = 1024;
inline constexpr int64_t kTapBudget = 32ll << 20;
inline constexpr size_t kAbandonedRemembered = 256;

// "NAME=value" for PATH, SYSTEMROOT, SystemRoot, SYSTEMDRIVE, COMSPEC,
// PATHEXT, TEMP, TMP, TMPDIR, LANG and LC_ALL, in that order, each only when
// set in this program's environment: nothing else reaches an adapter unless
// the caller adds it.
std::vector<std::string> MinimalEnv();

class Client {
 public:
  // Starts the adapter. Errors: "acp: Config.Handler is required", "acp: the
  // agent path %q is not absolute", a pipe's failure, "acp: start %s: %w".
  static base::Result<std::unique_ptr<Client>> Start(Config cfg);
  // Closes the client (when not done yet) and joins its tasks.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends initialize (under SetupTimeout) and reads the answer; a protocol
  // version other than 1 gives UnsupportedVersionError (LastInit still has
  // the answer as read). The agent's sign-in methods are kept for the
  // AuthRequiredError of later calls.
  base::Result<InitResult> Initialize(const Context& ctx);
  // The last answer to initialize as read, also when its version was refused.
  std::optional<InitResult> LastInit() const;
  // Sends authenticate with the chosen method; only the error matters.
  base::Status Authenticate(const Context& ctx, std::string_view method_id);
  // Opens a session in cwd (absolute) and gives its id.
  base::Result<std::string> NewSession(const Context& ctx, std::string_view cwd,
                                       const std::vector<MCPServer>& mcp_servers);
  // Reopens an earlier session of this agent in cwd (absolute), for an agent
  // whose initialize answer offered it (InitResult::LoadSession), under
  // SetupTimeout. The agent replays the session's conversation as
  // session/update notifications before it answers; they reach the
  // handler's Update, in order, before this returns.
  base::Status LoadSession(const Context& ctx, std::string_view session_id, std::string_view cwd,
                           const std::vector<MCPServer>& mcp_servers);
  // Runs one turn and gives its stop reason; no time limit of its own.
  base::Result<std::string> Prompt(const Context& ctx, std::string_view session_id,
                                   std::string_view text);
  // Answers the session's open permission requests "cancelled", then sends
  // session/cancel; does not wait for the turn to end.
  base::Status Cancel(std::string_view session_id);
  // Ends the client: once, whoever calls and however often; every wait
  // bounded (about 12.25 s at worst). Later calls return at once, concurrent
  // ones when the first is done.
  void Close();

  // Fires once the adapter's output has ended (or broke the line limit) and
  // the pending calls have been failed.
  base::Signal& Done();
  // The last 4,096 bytes the adapter wrote on its standard error.
  std::string StderrTail() const;
  int64_t TapDropped() const;
  int64_t TapPanics() const;
  int64_t ProtocolErrors() const;
  // The adapter's process id (for tests and diagnostics).
  int Pid() const;

 private:
  struct State;
  explicit Client(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace quillmoor::acp
