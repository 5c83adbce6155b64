// The local agent API: the instance's second loopback HTTP server, which the
// processes inside panes call. Claude Code's hook command posts every
// lifecycle event to /hook, the status-line command posts usage figures to
// /usage, and the in-pane commands post to /spawn, /peer-name, /close, /team,
// /msg, /inbox and /task. Every request is a POST whose JSON body carries the
// shared token.
//
// The server checks the method, the body and the token, then hands the
// request to a handler that the workspace or the window server installed. A
// route whose handler is missing answers "... is not available" (503), except
// /hook and /usage, which answer as if there were nothing to say.
//
//   auto api = hooks::Server::Serve(pool, [&](const hooks::Event& ev) { ... });
//   (*api)->SetContextHandler([&](const std::string& pane) { return ...; });
//   env["QUILLMOOR_API"] = (*api)->BaseURL();
//   ...
//   (*api)->Close();
//
// Handlers run on the server's own worker threads (never on an I/O thread),
// several at once, and never under the server's lock; they may wait on the
// command loop, but a wait on a person is a continuation (see SpawnReply). A
// handler that throws fails its own request with a 500 and a panic line in
// error.log. The server must be closed and destroyed before the IoPool it
// serves on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "spend/report.h"

namespace quillmoor::net {
class IoPool;
}

namespace quillmoor::hooks {

// What a background item is; each field is left out of JSON when empty.
struct BackgroundInfo {
  std::string Type;         // "shell", "subagent" or the type Claude Code gave
  std::string AgentType;    // a subagent's agent type
  std::string Description;  // the description given when it started
  std::string Command;      // a background shell's command

  bool operator==(const BackgroundInfo&) const = default;
};

// Clipped full content of a call, for recordings and views. Each field is
// left out of JSON when empty.
struct Detail {
  std::string ToolUseID;
  std::string Input;  // the clipped tool input as compact JSON text; empty when none
  std::string Result;
  std::string Error;
  std::string Message;  // the agent's last message of the turn
  std::string Prompt;

  bool Empty() const { return *this == Detail{}; }
  bool operator==(const Detail&) const = default;
};

// A lifecycle event as the hook command posts it. Every key but "session" and
// "event" is left out of JSON when empty.
struct Event {
  std::string SessionID;         // "session": the pane id
  std::string Name;              // "event": "PreToolUse", "Stop", "Interrupted", ...
  std::string Tool;              // "tool"
  std::string Cwd;               // "cwd"
  std::string Prompt;            // "prompt", at most 4096 bytes
  std::string Source;            // "source": why a session started or compacted
  std::string Conversation;      // "conversation": Claude Code's conversation id
  std::string Launch;            // "launch": the launch token of the pane's current start
  std::string ToolInput;         // "toolInput": compact JSON summary of a tool call
  std::string NotificationType;  // "notificationType"
  std::string Background;        // "background": "start" or "end"
  std::string BackgroundID;      // "backgroundId": "shell:<id>", "agent:<id>", "task:<id>"
  // "backgroundTasks": the items still reported at the end of a turn;
  // nullopt when no list was reported, an empty list when none run.
  std::optional<std::vector<std::string>> BackgroundTasks;
  // "backgroundInfo": what a starting item is.
  std::optional<hooks::BackgroundInfo> StartInfo;
  // "backgroundTaskInfo": what the listed items are, by item id.
  std::map<std::string, hooks::BackgroundInfo> BackgroundTaskInfo;
  std::string AgentID;  // "agentId": the subagent of a subagent event
  // "detail": clipped content of the call.
  std::optional<hooks::Detail> Details;

  bool operator==(const Event&) const = default;
};

// The /hook answer; each key is left out when empty.
struct HookReply {
  std::string Context;             // "context": text for the agent's context
  std::string PermissionDecision;  // "permissionDecision": only ever "allow"
  std::string PermissionReason;    // "permissionReason": sent only with "allow"
};

// What the review handler decides about a tool call.
struct ReviewDecision {
  bool Allow = false;
  std::string Reason;
};

// The body of /spawn (the token is checked by the server and not passed on).
struct SpawnRequest {
  std::string Parent{};
  std::string Task{};
  std::string Branch{};
  bool Split = false;
  std::string Tab{};
  bool Shell = false;
  std::string Agent{};
  std::string Model{};
  std::string Role{};
  bool Record = false;
  std::string Baton{};
  bool BatonElsewhere = false;
  // "launch": the launch token of the asking pane's current start.
  std::string Launch{};
};

struct SpawnResult {
  std::string PaneID;  // "paneId", always present
  std::string Cwd;
  std::string Role;
  std::string BatonID;
  std::string BatonPath;
};

struct PeerNameRequest {
  std::string Pane;
  std::string Name;
  std::string Launch;
};

struct CloseRequest {
  std::string Pane{};
  std::string Target{};
  bool Finished = false;
  bool Force = false;
  // "launch": the launch token of the asking pane's current start.
  std::string Launch{};
};

struct CloseResult {
  bool Closed = false;
  int64_t Panes = 0;
  int64_t Tabs = 0;
  int64_t Locked = 0;
};

// The team routes' requests; Pane is the caller's pane id.
struct TeamRequest {
  std::string Pane;
};

struct MsgRequest {
  std::string Pane;
  std::string Target;
  std::string Text;
};

struct InboxRequest {
  std::string Pane;
  bool All = false;
  int64_t Read = 0;
};

struct TaskRequest {
  std::string Pane;
  std::string Op;
  std::string ID;
  std::string Title;
  std::string Body;
  std::string Role;
  std::string Branch;
  std::string State;
  bool Mine = false;
  bool All = false;
  int64_t Days = 0;
  std::string Target;
  std::string Note;
  std::string Text;
  std::string Baton;
};

using EventHandler = std::function<void(const Event&)>;
using ContextHandler = std::function<std::string(const std::string& pane)>;
using NoticeHandler = std::function<std::string(const std::string& pane)>;
using ReviewHandler = std::function<ReviewDecision(const std::string& pane, const Event&)>;
using UsageHandler = std::function<void(const spend::Report&)>;
// The answer to a spawn, given once, from any thread, at once or later. A
// spawn that waits (for the user to allow a baton to leave its company)
// returns from its handler and answers when the wait ends, so that no worker
// is held meanwhile; Continue runs what follows the wait on the API's
// workers. A reply whose every copy is dropped unanswered answers that the
// API is shutting down.
class SpawnReply {
 public:
  struct State;
  explicit SpawnReply(std::shared_ptr<State> st) : st_(std::move(st)) {}
  // The first answer is sent; later ones are dropped.
  void operator()(base::Result<SpawnResult> res) const;
  // Queues fn on the API's workers. False when they refused it (the server
  // is closing, or too much is waiting): fn is dropped unrun and the caller
  // is answered with the refusal.
  bool Continue(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> st_;
};
// The stop token ends when the server closes or the caller gives up; the
// handler answers through the reply.
using SpawnHandler = std::function<void(const SpawnRequest&, std::stop_token, SpawnReply)>;
using PeerNameHandler = std::function<base::Status(const PeerNameRequest&)>;
using CloseHandler = std::function<base::Result<CloseResult>(const CloseRequest&)>;
// The team routes' handlers answer their result record already encoded as a
// JSON object; the records belong to the team layer and the task board.
using TeamHandler = std::function<base::Result<std::string>(const TeamRequest&)>;
using MsgHandler = std::function<base::Result<std::string>(const MsgRequest&)>;
using InboxHandler = std::function<base::Result<std::string>(const InboxRequest&)>;
using TaskHandler = std::function<base::Result<std::string>(const TaskRequest&)>;
// Whether launch is the launch token of the pane's current start. Every pane
// holds the same API token, so the pane a request names is only the caller's
// claim; a request that carries a launch token must carry that pane's.
using LaunchCheck = std::function<bool(const std::string& pane, const std::string& launch)>;
// Whether a spawn, close, team, msg, inbox or task request may speak for the
// pane it names: empty when it may, else the refusal the caller is given (what
// happened and what to do), when that pane is open and launch (the request's
// "launch", possibly empty) is not the token of its current start. A pane
// that is not open passes, so that its handler answers "no pane %q is open
// here".
using CallerCheck = std::function<std::string(const std::string& pane, const std::string& launch)>;

class Server {
 public:
  // Listens on 127.0.0.1 with a kernel-chosen port and a fresh random token,
  // and serves on pool until Close. Errors: "listen on loopback: %w",
  // "generate token: %w".
  static base::Result<std::unique_ptr<Server>> Serve(net::IoPool& pool, EventHandler on_event);

  ~Server();  // closes the server when still open
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>/hook", the address pane settings give the hook command.
  std::string Endpoint() const;
  // "http://127.0.0.1:<port>", the value of QUILLMOOR_API.
  std::string BaseURL() const;
  // BaseURL() + "/usage".
  std::string UsageEndpoint() const;
  // 32 lower-case hex digits; never logged or answered.
  const std::string& Token() const;
  // Requests waiting for a worker (for tests).
  size_t Waiting() const;

  // Each setter replaces one handler and may be called at any time; an empty
  // function makes the feature unavailable again.
  void SetHookHandler(EventHandler h);
  void SetContextHandler(ContextHandler h);
  void SetNoticeHandler(NoticeHandler h);
  void SetReviewHandler(ReviewHandler h);
  void SetUsageHandler(UsageHandler h);
  void SetSpawnHandler(SpawnHandler h);
  void SetPeerNameHandler(PeerNameHandler h);
  void SetCloseHandler(CloseHandler h);
  void SetTeamHandler(TeamHandler h);
  void SetMsgHandler(MsgHandler h);
  void SetInboxHandler(InboxHandler h);
  void SetTaskHandler(TaskHandler h);
  void SetLaunchCheck(LaunchCheck h);
  void SetCallerCheck(CallerCheck h);

  // For an owner that installs its handlers after the agents have started:
  // from HoldUntilReady on, requests wait until Ready (30 s at most, or until
  // Close) before their handlers are looked up.
  void HoldUntilReady();
  void Ready();

  // Stops accepting, closes idle connections and waits at most 1 s for
  // requests in progress; a time-out error when some were still running.
  // Idempotent (later calls return no error).
  base::Status Close();
  // After Close: waits for the requests still running to end (their
  // handlers use what their owner is about to let go of) and ends the
  // workers. Idempotent.
  void Drain();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmoor::hooks
