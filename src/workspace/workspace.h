// The live model of the running instance: open projects, their tabs with a
// split tree of pane ids each, and every pane with the program that runs in it.
//
// One writer: every change of tabs, focus, the active project and the other
// command-loop fields runs on the window server's command loop. Threads that
// are not the loop (the local agent API's request handlers, a session's own
// threads, terminal-stream handlers) touch only the pane table and the pane
// fields named "under mu" below, and tell the server through the wake
// callback. A session's own threads never call into the model: its change
// callback only wakes the server, and work that must change the model is
// posted to the loop with the poster given at construction, so that a pane
// closed meanwhile is simply not found.
//
//   auto api = hooks::Server::Serve(pool, nullptr);       // before any pane
//   workspace::Options o;
//   o.root = dir;
//   o.post = [&loop](std::function<void()> fn) { loop.Post(std::move(fn)); };
//   o.api = {.base = (*api)->BaseURL(), .token = (*api)->Token()};
//   auto ws = workspace::Workspace::New(std::move(o));
//   (*ws)->InstallHandlers(**api);
//   (*ws)->NewTabWith(session::KindAgent, "", "", "", "");   // on the loop
//   ...
//   (*ws)->Close();                                         // at exit
//   (*api)->Close();
//
// Every question about a running pane (status, activity, what it waits on,
// permission choices, last reply) goes through PaneRuntime, so that terminal
// and structured panes answer alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/catalog.h"
#include "agent/spec.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "gitx/status.h"
#include "hooks/api.h"
#include "layout/tree.h"
#include "record/export.h"
#include "session/session.h"
#include "session/transcript/transcript.h"
#include "store/layout.h"
#include "store/projects.h"
#include "tasks/records.h"
#include "workspace/handoff.h"
#include "team/members.h"
#include "team/messages.h"
#include "workspace/background_checks.h"
#include "workspace/context.h"

namespace quillmoor::jevgate {
class StatusAssist;
}  // namespace quillmoor::jevgate

namespace quillmoor::session::transcript {
class Exporter;
}  // namespace quillmoor::session::transcript

namespace quillmoor::tasks {
class Board;
}  // namespace quillmoor::tasks

namespace quillmoor::baton {
struct Baton;
}  // namespace quillmoor::baton

namespace quillmoor::scrub {
class Scrubber;
}  // namespace quillmoor::scrub

namespace quillmoor::radar {
class Engine;
struct Input;
}  // namespace quillmoor::radar
namespace quillmoor::gitx {
struct Bases;
class Scratch;
}  // namespace quillmoor::gitx

namespace quillmoor::workspace {

// ---- Activity words ----

// "starting", "working", "waiting", "blocked", "idle", "exited", "failed";
// empty for no pane.
using Activity = std::string;
inline constexpr std::string_view kActivityStarting = "starting";
inline constexpr std::string_view kActivityWorking = "working";
inline constexpr std::string_view kActivityWaiting = "waiting";
inline constexpr std::string_view kActivityBlocked = "blocked";
inline constexpr std::string_view kActivityIdle = "idle";
inline constexpr std::string_view kActivityExited = "exited";
inline constexpr std::string_view kActivityFailed = "failed";

// "blocked" and "waiting" need the user.
bool NeedsAttention(std::string_view activity);

// The panes of a project (or of everything) that need the user and that work.
struct Tally {
  int Waiting = 0;  // activity "blocked" or "waiting"
  int Working = 0;  // activity "working"

  void Add(std::string_view activity);
  // "waiting" when one needs the user, else "working" when one works, else empty.
  workspace::Activity Activity() const;
};

// How a pane's agent runs: "terminal" or "structured".
using Transport = std::string;
inline constexpr std::string_view kTransportTerminal = "terminal";
inline constexpr std::string_view kTransportStructured = "structured";

// ---- Runtime records ----

struct PaneCaps {
  bool Structured = false;        // the pane is a structured pane
  bool AnswerPermission = false;  // a permission can be answered through the runtime
  bool RunsUnasked = false;       // the agent runs tools without asking
};

struct WaitingOn {
  std::string Detail;     // the status detail
  std::string ToolInput;  // the tool call waited on, as JSON text; empty when none
};

// What a structured agent needs before it can run.
struct SetupNeeded {
  std::string Kind;
  std::string Text;
};

struct BackgroundWork {
  int Tasks = 0;     // background items the agent reported
  int Verified = 0;  // of those, the ones not marked unverified
  std::vector<session::BackgroundWork> Running;
  std::vector<session::BackgroundEnded> Ended;
};

struct LastReply {
  std::string Text;
  std::string TS;
  std::string Kind;
};

// One choice offered for a pending permission (JSON id, name, kind).
struct PermissionOption {
  std::string ID;
  std::string Name;
  std::string Kind;
  bool operator==(const PermissionOption&) const = default;
};

// A prepared export of one pane's conversation, independent of the pane.
struct ExportJob {
  std::string Conversation;
  agent::Spec Spec;
  const session::transcript::Exporter* exporter = nullptr;
  std::string Project;  // the pane's root, else its working folder
  int64_t MaxBytes = 0;  // 0: the default cap
  // Writes the whole stored conversation; target "" files it under the
  // exports folder. A stop requested on cancel ends it at the next event.
  std::pair<record::ExportResult, base::Status> Run(const std::string& target,
                                                    std::stop_token cancel = {}) const;
};

// TranscriptFile's answer for a pane that neither records nor was exported.
extern const base::Error kErrNoTranscriptFile;  // "this pane has no transcript file yet"
// Finds a pane's transcript file (TranscriptFileFinder); any thread.
using TranscriptFinder = std::function<base::Result<std::string>()>;

// A conversation id a pane may hold, resume and keep in a saved layout: 1 to
// 128 letters, digits, '-', '_' or '.', not made only of dots and without
// "..", since it names the agent's transcript file. Ids of any such form
// (not only the UUIDs this program makes) are the agents' own.
bool IsConversationID(const std::string& id);

struct RecordingState;
class Workspace;
std::shared_ptr<RecordingState> makeRecordingState(Workspace* ws);

// Where a pane's conversation can be read.
struct ConversationSource {
  agent::Spec Spec;       // the agent's catalog entry (empty when unknown)
  std::string ID;         // the conversation id
  bool Exporter = false;  // the agent's conversations can be read and exported
  bool Readable() const { return Exporter; }
};

// An adapter's protocol session: which adapter it belongs to, and its id.
struct AgentSession {
  std::string Adapter;
  std::string ID;
  bool operator==(const AgentSession&) const = default;
};

// The one interface every pane answers through. The terminal runtime is made
// afresh for each lookup; a structured runtime is stored on the pane.
class PaneRuntime {
 public:
  virtual ~PaneRuntime() = default;
  virtual workspace::Activity Activity() = 0;
  virtual workspace::BackgroundWork Background() = 0;
  virtual PaneCaps Caps() = 0;
  virtual base::Status Close() = 0;
  virtual ConversationSource Conversation() = 0;
  virtual bool HasRun() = 0;
  virtual std::optional<workspace::LastReply> LastReply() = 0;
  virtual std::vector<PermissionOption> PermissionOptions(std::string_view tool) = 0;
  virtual base::Status Record(bool on) = 0;
  virtual std::optional<SetupNeeded> Setup() = 0;
  virtual base::Clock::WallTime StartedAt() = 0;
  virtual std::pair<session::Status, std::string> Status() = 0;
  virtual base::Clock::WallTime StatusSince() = 0;
  virtual workspace::Transport Transport() = 0;
  virtual WaitingOn Waiting() = 0;
  virtual base::Status Wake(std::string_view text) = 0;

  // Optional operations; a runtime that offers them says so.
  virtual std::optional<bool> Alive() { return std::nullopt; }
  virtual std::optional<std::pair<std::string, bool>> Failed() { return std::nullopt; }
  // When a prompt last went in through Wake (runtimes that take prompts).
  virtual base::Clock::WallTime LastPromptSent() { return {}; }
  // The conversation a runtime keeps itself (structured runtimes): the
  // entries of the pane's earlier sessions it was started with, and those of
  // its own session.
  virtual std::vector<session::transcript::Entry> PriorEntries() { return {}; }
  virtual std::vector<session::transcript::Entry> SessionEntries() { return {}; }
  // The protocol session a structured runtime has open, kept with the
  // layout so that a restore can reopen it.
  virtual std::optional<AgentSession> Session() { return std::nullopt; }
  // The pane's terminal, for the terminal stream and typing: the session of
  // a terminal pane while its program runs; none for a runtime without one.
  virtual std::shared_ptr<session::Session> Terminal() { return nullptr; }
};

// Entries carried across a structured pane's restarts are capped at this.
inline constexpr size_t kMaxCarriedEntries = 2000;

// The command a structured agent is started with in place of the adapter
// its runtime would find itself.
struct StructuredCommand {
  std::string Path;
  std::vector<std::string> Args;
};
using StructuredCommandFor = std::function<std::optional<StructuredCommand>(const agent::Spec&)>;

// What a runtime factory is given at a pane's start.
struct PaneRuntimeStart {
  std::string Pane;          // the pane's id
  agent::Spec Spec;          // the agent it runs
  std::string Cwd;           // where it works
  std::string Conversation;  // the conversation it continues or begins
  bool Resume = false;       // whether the start continues that conversation
  std::string Prompt;        // the first prompt, when the start has one
  // The entries of the pane's earlier sessions, shown before the new one's.
  std::vector<session::transcript::Entry> Prior;
  // The adapter's session to reopen, when the pane comes back from a saved
  // layout with one of the adapter it runs.
  std::string LoadSession;
  // The command to start the agent with, when one was installed
  // (UseStructuredCommand).
  std::optional<StructuredCommand> Command;
  // Called on every change of the runtime's state, from any thread: wakes
  // the windows and looks for news for the pane's parent.
  std::function<void()> OnChange;
};

// Makes the runtime of a pane whose agent does not run in a terminal, at the
// pane's start; installed per runner (UseRuntimeFactory). Terminal panes need
// none: their start makes a session in a pseudo-terminal. Start runs on the
// command loop and must not wait there; an agent process it starts ends
// through the runtime's Close, which the workspace calls off the loop.
class PaneRuntimeFactory {
 public:
  virtual ~PaneRuntimeFactory() = default;
  // The runtime the pane answers through from now on, or why it cannot start
  // (kept as the pane's error).
  virtual base::Result<std::shared_ptr<PaneRuntime>> Start(const PaneRuntimeStart& start) = 0;
};

// ---- The model ----

struct Pane;

// One tab of a project. Runs on the command loop only.
struct Tab {
  std::string ID;    // random version-4 UUID
  std::string Root;  // the project root the tab belongs to
  std::string Title;
  std::unique_ptr<layout::Node> Tree;  // leaves are pane ids
  std::string Focus;                   // focused pane id
  bool Zoom = false;
  bool Delegated = false;  // made for a spawned pane
  bool Spawned = false;    // made for a spawn that named its tab
  bool AutoTitle = false;  // the title is an open automatic title
  bool Named = false;      // the user named the tab
  std::string auto_;       // the automatic title kept behind a user's name
  bool autoOpen = false;   // whether that kept title was still open
};

// A predicted conflict of a pane's work with another pane's.
struct PaneConflict {
  std::string With;                // the other pane's id
  std::vector<std::string> Paths;  // the files git stops on
  bool operator==(const PaneConflict&) const = default;
};

// One checkout as the git refresh read it, for the conflict radar.
struct RadarCheckout {
  std::string key;     // the checkout's key: its top folder's directory key
  std::string cwd;     // where git runs: the top folder once known
  gitx::Status st;
  std::string dirKey;  // the directory key of the pane folder it was read from
};

struct RadarHooks;

// One pane. Fields marked "under mu" are read and written under the
// workspace's lock (Workspace::PaneLocked and friends read them for you);
// the others are set at creation or written on the command loop only.
struct Pane {
  std::string ID;  // random version-4 UUID; also the agent's session id
  session::Kind Kind = session::KindAgent;
  std::string Cwd;
  std::string Name;   // the base name of Cwd unless given
  std::string Agent;  // catalog id; empty for shells, or "the project's default"
  std::string Model;  // empty: the agent's default model
  std::string Routed, RoutedFrom, RoutedFromAgent;
  std::string Root;                        // the project root the pane belongs to
  std::string Branch;                      // under mu; the branch the header shows
  gitx::Status Git;                        // under mu; the checkout's last status read
  bool GitTimedOut = false;                // under mu; the last read ran out of time
  std::vector<PaneConflict> Conflicts;     // under mu; the radar's findings, sorted by With
  int Cols = 0, Rows = 0;                  // start size; 80 by 24 when either is below 1
  std::shared_ptr<session::Session> Sess;  // under mu; none for structured panes
  base::Error Err;                         // under mu; why the last start failed
  std::string initial;                     // first prompt for the next start
  std::string Task;
  std::string batonPrompt;
  std::string BatonID;
  std::string Role;
  std::string Conversation;  // under mu; the agent's conversation id when not ID
  std::string launch;        // under mu; launch token of the current start
  std::string Parent;
  std::vector<std::string> Ancestors;
  bool Muted = false;        // command loop
  bool Locked = false;       // under mu
  bool Recording = false;    // under mu
  bool AutoReview = false;   // under mu
  int AutoApproved = 0;      // under mu
  std::string PeerName;      // under mu
  bool turnSeen = false;     // under mu
  bool idleArmed = false;    // under mu
  // The structured runtime whose failure was reported to the parent; under mu.
  std::weak_ptr<PaneRuntime> structExit;
  // A structured pane's conversation carried across restarts (the newest
  // kMaxCarriedEntries), the count of its failed restarts in a row and of its
  // restarts; command loop.
  std::vector<session::transcript::Entry> history;
  // A structured pane's protocol session from the saved layout: kept until
  // the runtime has one of its own, and reopened at the first start only
  // (loadPending); command loop.
  std::optional<AgentSession> savedSession;
  bool loadPending = false;
  int failedSeq = 0;
  int generation = 0;
  // The session whose end was reported to the parent; under mu.
  std::weak_ptr<session::Session> exitReported;
  bool sending = false;      // under mu
  // A restart waits for the old session to end off the loop; command loop.
  bool restartPending = false;
  // A new agent pane's briefing as its start would have read it, kept while
  // git names the branch off the loop; command loop.
  std::shared_ptr<PaneContext> opening;
  Transport savedTransport;  // "structured" once the pane ran a structured agent

  bool IsAgent() const { return Kind != session::KindShell; }

  // The structured runtime, when the pane runs a structured agent (under the
  // process-wide runtime lock).
  std::shared_ptr<PaneRuntime> rt;
};

// One flat record per pane for the Pane info dialog and Find pane.
struct PaneDetails {
  std::string ID;
  bool Agent = false;
  std::string Name;
  std::string Cwd;
  std::string Root;
  std::string Branch;
  std::string TabID;
  std::string Tab;
  std::string AgentID;
  std::string Model;
  std::string Role;
  std::string Conversation;
  int64_t Pid = 0;
  std::string PeerName;
  std::string Status;  // "starting" ... "exited"; "unknown" otherwise
  bool Recording = false;
  bool Locked = false;
  bool Transcribable = false;
  std::string StoredPath;
  std::string TranscriptPath;
};

// A pane's git facts as the header shows them.
struct PaneGit {
  std::string Branch;
  gitx::Status Git;
  bool TimedOut = false;
};

// An auto-approval decision for a tool call.
using Decision = hooks::ReviewDecision;

// (tool, tool input as JSON text, working directory) -> decision.
using Reviewer =
    std::function<Decision(std::string_view tool, std::string_view input, std::string_view cwd)>;
// The inbox-read check also gets the PATH a pane would run with and this
// executable's path.
using MailReader =
    std::function<Decision(std::string_view tool, std::string_view input, std::string_view cwd,
                           std::string_view path_env, std::string_view self)>;

// Where agents keep their conversations. Both may be empty: then no
// conversation is found and none can be exported.
struct ConversationFiles {
  // The file the agent keeps that conversation in, or empty.
  std::function<std::string(const agent::Spec&, const std::string& id)> Path;
  // Whether the agent's conversations can be read and exported.
  std::function<bool(const agent::Spec&)> Exportable;
  // The agent's follower of stored conversations; null when it has none.
  std::function<const session::transcript::Exporter*(const agent::Spec&)> ExporterOf;
};

// The agents' own stores, read through each agent's transcript reader: what a
// running instance gives the workspace.
ConversationFiles StoredConversations();

// The local agent API as panes reach it. Start the server (hooks::Server::Serve)
// before the workspace, give its address and token here, and hand the
// workspace's handlers to it with InstallHandlers once the workspace exists.
struct AgentApi {
  std::string base;   // "http://127.0.0.1:<port>"; empty: no API, no pane variables
  std::string token;  // 32 hexadecimal digits; secret, never logged
};

struct Options {
  std::string root;  // the start project (made absolute)
  std::string self;  // this executable; looked up when empty
  // Runs a closure on the command loop without waiting for it: how threads
  // that are not the loop hand it model work (a closed pane's processes
  // having ended, say). Never called on the loop.
  std::function<void(std::function<void()>)> post;
  // Runs a blocking job off the loop (the instance's worker pool): ending a
  // closed pane's processes, the panes' recorders. False when it refused the
  // job; the caller then does the work itself or tries again later. Empty:
  // everything is done in place.
  std::function<bool(std::function<void()>)> background;
  // Where the steps of ending a pane's processes run (signals and /proc
  // reads; their waits are timers). Empty: on background.
  std::function<bool(std::function<void()>)> ending;
  // The pool the git reads of the panes' checkouts run on (one read per
  // folder at once, the background index refresh). Empty: the reads run one
  // after another on the refreshing thread and no index refresh is started.
  gitx::Submitter git_workers;
  AgentApi api;
  std::function<void()> wake;  // may be empty; SetWake replaces it
  // The read-only command policy; empty approves nothing.
  Reviewer reviewer;
  // The check that a call is this program's own inbox read; empty approves nothing.
  MailReader mail_reader;
  ConversationFiles conversations;
  base::Clock* clock = nullptr;  // null: the machine's clock
  // Debug entries (a message and key/value pairs); empty drops them.
  session::DebugLogger debug;
  // The repository's visibility on GitHub ("public", "private", "internal")
  // for a project root; asked once per root when its panes have notes and
  // the user has not decided. Empty: GitHub's command line is asked. The
  // workspace's close asks the lookup to stop.
  std::function<base::Result<std::string>(const std::string& root, std::stop_token stop)>
      visibility;
  // What the conflict radar does outside the workspace (git, the file system,
  // its log); members left empty, or no hooks at all, do the real thing.
  std::shared_ptr<const RadarHooks> radar;
};

// ---- Projects, groups, saved layouts, the open-project session ----

// One member folder of a project, with its short name among the members.
struct RepoSummary {
  std::string Root;
  std::string Name;
  bool operator==(const RepoSummary&) const = default;
};

// One row of the project rail, built on demand.
struct Project {
  std::string Root;  // the group's primary root
  std::string Name;
  bool Active = false;
  int Tabs = 0;
  int Waiting = 0;
  int Working = 0;
  workspace::Activity Activity;
  int Panes = 0;
  std::vector<RepoSummary> Members;
  bool Archived = false;
  int order = 0;  // the user's position for it; 0: none
};

// ---- end of projects types ----

// A handoff a spawned agent starts from: its id, title and the framed prompt.
struct BatonPrompt {
  std::string ID;
  std::string Title;
  std::string Prompt;
  // The task as the prompt carries it, cleaned and with secrets taken out:
  // the one the started pane keeps (its briefing, its layout, the views).
  std::string Task;
};

// The branch checked out in a folder, read by a caller off the command loop
// (git may take seconds, and every window waits while the loop does) for a
// pane about to start there. A start in another folder reads its own.
struct KnownBranch {
  std::string Folder;
  std::string Branch;  // empty: detached, or not in a checkout
};
// Reads it: runs git, so never on the command loop.
KnownBranch ReadBranch(const std::string& folder);

// One request to start a pane for an agent or the window; every field is
// optional but as said.
struct SpawnOptions {
  std::string Task;  // required unless a shell or a baton; at most 16384 bytes
  std::string Cwd;   // empty: the asking pane's folder, else the active project
  // A branch for the helper's own worktree, made (or reused) before it
  // starts; the agent API's handler makes its own and passes none.
  std::string Branch;
  bool Split = false;     // below the asking pane, in its tab
  std::string Tab;        // id of an existing tab to join
  std::string TabName;    // title of a tab made for spawns, shared by helpers
  session::Kind Kind = session::KindAgent;
  std::string Title;      // title of a new tab
  std::string Agent, Model;
  std::string Role;
  std::string Routed, RoutedFrom, RoutedFromAgent;
  bool SpawnedByAgent = false;  // an agent asked: the helper limit and ancestry apply
  bool Record = false;          // the pane starts recording (agents only)
  std::optional<BatonPrompt> Baton;
  // What was decided about the company the baton goes to; set with a baton
  // an agent handed over, checked once more before the helper starts.
  std::optional<ApprovedTarget> Approved;
  // The branch of the folder the pane starts in, read by the caller.
  std::optional<KnownBranch> Branched;
};

// An agent may have at most this many helpers open below it, at any depth.
inline constexpr int kMaxHelpers = 8;

// ---- Team records ----

// One message an agent's send left in an inbox.
struct Sent {
  int64_t ID = 0;
  std::string Pane;       // the receiving pane
  std::string To;         // its label
  bool Notifies = false;  // its agent reports hooks, so it will be told
  bool operator==(const Sent&) const = default;
};

// What a send gives: the messages left, and one line per receiver refused.
struct SendOutcome {
  std::vector<workspace::Sent> Sent;
  std::vector<std::string> Failed;
};

// Who works the task board in one request, worked out on the command loop:
// the actor, the roster of that moment, and the root whose board it uses (a
// group's primary root).
struct TaskCaller {
  tasks::Actor Actor;
  std::vector<team::Member> Roster;
  std::string BoardRoot;
};

// The answer to a task request; each part is filled as its operation says.
struct TaskReply {
  std::optional<tasks::Task> Task;
  std::optional<std::vector<tasks::Task>> Tasks;  // set by a listing, possibly empty
  int Hidden = 0;
  int Pruned = 0;
  int Told = 0;
  std::string Warning;
};

struct teamState;
struct visibilityResult;  // knowledge.cpp
struct BatonSource;  // workspace/baton.h
struct wakeCandidate;

class Workspace {
 public:
  using PaneRef = std::shared_ptr<workspace::Pane>;

  // Builds the workspace on the start project. Fails with "resolve root: %w",
  // "locate own binary: %w" or the sessions folder's error.
  static base::Result<std::unique_ptr<Workspace>> New(Options opts);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // Ends every pane (tabs in order, then panes no tab shows). Once, at exit.
  void Close();

  // ---- Change callbacks (any thread) ----
  void SetWake(std::function<void()> fn);
  void SetConversationHook(std::function<void(const std::string& pane)> fn);
  void SetPaneClosedHook(std::function<void(const std::string& pane)> fn);
  void SetReplyLookup(
      std::function<std::optional<workspace::LastReply>(const std::string& pane)> fn);
  // How the workspace's own typing (prompts sent, mail wakes) reaches a
  // pane's terminal: the bytes from src, written whole behind the windows'
  // typing queued for it, waited for until written or the stop. Empty:
  // straight to the terminal.
  using TypingRoute = std::function<base::Status(const std::shared_ptr<session::Session>& s,
                                            session::InputSource src, std::string bytes,
                                            std::stop_token stop)>;
  void SetTypingRoute(TypingRoute fn);

  // ---- Hook intake (the local agent API's request threads) ----
  // Installs HandleHook, ReviewTool, PeerNameReported and the launch check on
  // the local agent API; Close takes them off again. The workspace does not
  // own the server: close the server after Close and before destroying the
  // workspace, so that no request still in flight reaches it.
  void InstallHandlers(hooks::Server& api);
  // Whether launch is the token of the pane's current start.
  bool LaunchMatches(const std::string& pane, const std::string& launch) const;
  // The event handler: moves the pane named by the event's session.
  void HandleHook(const hooks::Event& ev);
  // The review handler for PreToolUse.
  Decision ReviewTool(const std::string& session, const hooks::Event& ev);
  // The peer-name handler; the token was checked by the API.
  base::Status PeerNameReported(const std::string& pane, const std::string& name,
                                const std::string& token, const std::string& launch);
  int AutoApprovedOf(const std::string& pane) const;
  // The window's start of an agent in a task (and role) of its own: a new
  // tab of the open project root holding the new pane, which starts in
  // folder (empty: the project root). The tab on show does not change.
  // known: the branch of the folder, read by the caller off the loop.
  base::Result<std::string> StartAgentAs(const std::string& root, const std::string& agent,
                                         const std::string& model, const std::string& folder,
                                         const std::string& task, const std::string& role,
                                         const std::optional<KnownBranch>& known = std::nullopt);
  // The open project of root and the agent and model a start there runs.
  base::Result<std::tuple<std::string, std::string, std::string>> resolveStartAgent(
      const std::string& root, const std::string& agent, const std::string& model);
  // How many open panes have their working folder at or under folder.
  int PanesWorkingIn(const std::string& folder) const;
  std::string PeerNameOf(const std::string& pane) const;

  // ---- Model, read on the command loop ----
  const std::vector<std::unique_ptr<workspace::Tab>>& Tabs() const { return tabs_; }
  std::string ActiveRoot() const { return active_root_; }
  std::string ActiveTabID() const { return active_tab_; }
  const std::vector<std::string>& OpenRoots() const { return open_roots_; }
  workspace::Tab* Tab(std::string_view id) const;
  workspace::Tab* CurrentTab() const;
  std::string TabIDOf(std::string_view pane) const;
  PaneRef FocusedPane() const;
  std::string RootOf(const std::string& pane) const;
  bool ClaudeAvailable() const { return !claude_exe_.empty(); }
  const std::string& SelfExe() const { return self_exe_; }
  const std::string& SettingsDir() const { return settings_dir_; }
  // How panes are told to run this program: "quillmoor" when that name on the
  // PATH is this very file, else its full path.
  const std::string& SpawnCommand() const { return spawn_cmd_; }
  // The API's base address ("" without one).
  const std::string& ApiBase() const { return api_.base; }

  // ---- Panes (any thread) ----
  PaneRef Pane(std::string_view id) const;
  // Every pane id in the table, sorted.
  std::vector<std::string> PaneIDs() const;
  // The pane's status and detail, alive flag and failure, from its runtime;
  // a pane with neither runtime nor session is exited.
  std::pair<session::Status, std::string> PaneStatus(const PaneRef& p) const;
  bool PaneAlive(const PaneRef& p) const;
  std::pair<std::string, bool> PaneFailed(const PaneRef& p) const;
  bool PaneStructured(const PaneRef& p) const;
  // Locked reads of the mu-guarded fields.
  std::shared_ptr<session::Session> SessionOf(const PaneRef& p) const;
  base::Error ErrOf(const PaneRef& p) const;
  std::string LaunchOf(const PaneRef& p) const;
  bool PaneLocked(const std::string& pane) const;
  bool PaneRecording(const std::string& pane) const;

  // ---- Pane recordings and exports (recording.cpp) ----
  // Turns a pane's recording on or off: whether the pane exists and is an
  // agent, and why the change was refused.
  std::pair<bool, base::Status> SetPaneRecording(const std::string& pane, bool on);
  // The agent's display name and whether the pane can be recorded.
  std::pair<std::string, bool> PaneTranscriptSupported(const std::string& pane);
  // Hooks of the window server: a problem that did not stop a recording, and
  // a recording that stopped on its own (key, text). Called without locks.
  void SetRecordingNoticeHook(std::function<void(const std::string&, const std::string&)> fn);
  void SetRecordingEndedHook(std::function<void(const std::string&, const std::string&)> fn);
  base::Result<ExportJob> PrepareExport(const std::string& pane);
  std::pair<record::ExportResult, base::Status> ExportTranscript(const std::string& pane,
                                                                 const std::string& target);
  // The pane's transcript file (its recording, else its newest export).
  base::Result<std::string> TranscriptFile(const std::string& pane);
  // The same in two steps, for the command loop: what the pane says is read
  // here (a pane that has no transcript is refused at once), and the files
  // are looked at by the function given, off the loop: naming the
  // recording reads the head of the agent's stored conversation.
  base::Result<TranscriptFinder> TranscriptFileFinder(const std::string& pane);
  base::Result<std::string> RecordingsDir();
  bool PaneAutoReview(const std::string& pane) const;

  // ---- Runtimes and activity ----
  std::shared_ptr<PaneRuntime> Runtime(const PaneRef& p);
  // Makes the panes whose agent has runner start through factory from their
  // next start on (none: such panes refuse to start, as without it). Command
  // loop.
  void UseRuntimeFactory(std::string runner, std::shared_ptr<PaneRuntimeFactory> factory);
  // Starts structured agents with the command `command` gives for their
  // spec (none: their runtime finds the adapter itself) from their next start.
  void UseStructuredCommand(StructuredCommandFor command);
  bool SetRuntime(const std::string& pane, std::shared_ptr<PaneRuntime> rt);
  workspace::Activity PaneActivity(const PaneRef& p);
  // "waiting" when a pane of the tab needs the user, else "working" when one
  // is busy, else empty. Command loop.
  workspace::Activity TabActivity(const workspace::Tab& t);
  // Every pane of the table, in tabs or not, of every project. Any thread.
  Tally AttentionCount();
  std::string ConversationOf(const std::string& pane) const;
  std::optional<agent::Spec> PaneAgentSpec(const std::string& pane);

  // ---- Background-work end checks (background_checks.cpp) ----
  // The checks that are due, in pane-id order, each marked running. Command
  // loop.
  std::vector<BackgroundJob> DueBackgroundChecks(BgTime now);
  // Performs one check and reschedules its pane; reads files, so it runs off
  // the command loop.
  void RunBackgroundCheck(BgTime now, const BackgroundJob& job);
  // Gives up a due check that will not run; its pane is checked at a later
  // tick. Any thread.
  void SkipBackgroundCheck(const BackgroundJob& job);

  // ---- Agents ----
  // The agents offered for choice and the active project's default agent.
  std::pair<std::vector<agent::Spec>, std::string> Agents();
  agent::Catalog Catalog();
  // Reloads agents.json; gives the catalog's notice text.
  std::string ReloadAgents();
  void UseAgent(const std::string& id);  // the command line's -agent
  // The agent of this run's -agent flag, which wins over every default; empty
  // without one.
  std::string RunAgent() const;
  void ReloadProjectMeta();
  // The catalog entry of an agent (empty: the active project's default); an
  // error when it is unknown or its program is missing.
  base::Result<agent::Spec> AgentSpec(const std::string& id);
  base::Result<agent::Spec> AgentSpecByID(const std::string& id, agent::Spec* found = nullptr);

  // ---- Tabs and panes (command loop) ----
  // A new tab at the end, holding one new, started pane; now active. An empty
  // folder means the active root.
  workspace::Tab* NewTabWith(session::Kind kind, const std::string& agent, const std::string& model,
                             const std::string& folder, const std::string& title);
  workspace::Tab* NewTab(session::Kind kind, const std::string& folder, const std::string& title) {
    return NewTabWith(kind, "", "", folder, title);
  }
  // Restarts a pane in place (agents resume their conversation); false when unknown.
  bool RestartPaneByID(const std::string& pane);
  bool SetPaneAutoReview(const std::string& pane, bool on);
  // Stores the terminal size (20x5 at least, capped 500x200) and resizes the session.
  void ResizePaneTerminal(const std::string& pane, int cols, int rows);
  // From now on changed is told, on the command loop, the pane whose
  // terminal changed: a session started in it, or the pane went. For the
  // terminal stream, which follows a pane across restarts; a later call
  // replaces it, an empty function ends it. Any thread.
  void WatchTerminals(std::function<void(const std::string& pane)> changed);

  // ---- Spawning helpers (command loop unless said) ----
  // Starts a pane below the asking pane (from; empty or unknown: none) and
  // places it beside the asker, in a shared tab or a new tab; the tab on show
  // does not change. Answers the new pane's id, or a refusal to show the asker.
  base::Result<std::string> Spawn(const std::string& from, const SpawnOptions& o);
  // Whether the pane may start another helper: a refusal when it, or an agent
  // above it, already has kMaxHelpers open below. Any thread.
  base::Status HelperRoom(const std::string& pane) const;
  // Refuses a start whose agent, or whose agent's company in folder, is no
  // longer what was decided for the baton it carries; none: nothing to check.
  base::Status checkApproved(const ApprovedTarget* target, const std::string& agent,
                             const std::string& folder);
  // The agent and model a pane spawned from `from` into folder would run.
  std::pair<std::string, std::string> SpawnTarget(const std::string& from,
                                                  const std::string& folder,
                                                  const std::string& agent,
                                                  const std::string& model);
  // The folder a helper of from starts in (folder, else the asker's, else the
  // active root) and the project root it belongs to.
  std::pair<std::string, std::string> spawnPlace(const std::string& from,
                                                 const std::string& folder);

  // ---- Batons (workspace/baton.h; any thread unless said) ----
  // What a baton of the pane is made from; refuses a pane that is gone, a
  // shell, and an agent this machine does not have.
  base::Result<BatonSource> BatonSourceOf(const std::string& pane);
  // Saves the baton (an id already saved counts as a use), then prunes
  // batons unused for 30 days; a failed prune is only logged.
  base::Status SaveBaton(const baton::Baton& b);
  // Scrubs the task and the baton, saves it, marks it in use and frames it
  // as the first prompt of an agent working in folder, with an overflow copy
  // when the prompt had to be cut. No scrubber: one made from this process's
  // environment, the API keys and folder's .env files. Slow: off the loop.
  base::Result<BatonPrompt> PrepareBaton(const std::string& folder, const std::string& task,
                                         const scrub::Scrubber* scrubber, const baton::Baton& b);
  // Starts a terminal agent pane over on a new conversation whose first
  // prompt is the baton; back on its previous one when that cannot start.
  // Command loop. The old program ends off the loop first: done is told the
  // outcome on the loop once the new one started or failed (at once for a
  // refusal), and not at all when the workspace closes meanwhile.
  void RestartWithBaton(const std::string& pane, const BatonPrompt& prompt,
                        const std::string& task, std::function<void(base::Status)> done);
  // The path of a notes file with every link resolved, when it lies in the
  // pane's project, folder or git checkout.
  base::Result<std::string> BatonPathInScope(const std::string& pane, const std::string& path);
  // Whether the source pane belongs to the asking pane's project.
  bool BatonPaneInScope(const std::string& asker, const std::string& source) const;

  // ---- Tab titles ----
  // Applies the prompt summaries queued by the hook intake. Call on the loop
  // before reading titles (the snapshot does).
  void applyPendingTitles();
  void NameTab(std::string_view tab, const std::string& title);
  // False when the tab is unknown or not named.
  bool UseAutoTitle(std::string_view tab);
  // A new tab in root holding only that pane, titled after the pane's task or
  // name; null when the pane is unknown. The caller puts it in the tab list.
  std::unique_ptr<workspace::Tab> tabHolding(const std::string& pane, const std::string& root);
  // The automatic title the tab would get now, and whether it is open.
  std::pair<std::string, bool> freshTitle(const workspace::Tab& t) const;

  // ---- Git refresh of pane checkouts ----
  // Hands a closure to the command loop without waiting.
  using Post = std::function<void(std::function<void()>)>;
  // Reads git status once per distinct folder of every pane (RefreshGit) or
  // of the named panes, eight reads at a time, never two at once for one
  // folder (a request meanwhile is done once more afterwards), and posts the
  // results onto the panes. Returns when every folder was read. Not on the
  // command loop.
  void RefreshGit(const Post& post);
  void RefreshGitOf(const Post& post, const std::vector<std::string>& panes);
  // The pane's git facts (any thread); none for an unknown pane.
  std::optional<PaneGit> GitOf(const std::string& pane) const;
  // The conflicts the radar predicts for the pane (any thread).
  std::vector<PaneConflict> ConflictsOf(const std::string& pane) const;

  // ---- Pane details (command loop) ----
  std::pair<PaneDetails, bool> PaneDetailsOf(const std::string& pane, bool with_paths);
  // The paths PaneDetailsOf(pane, true) adds, filled in by the function
  // given, off the command loop (it reads the agent's store and the
  // recordings folder); null for a pane that is not an agent.
  std::function<void(PaneDetails&)> PanePathsFinder(const std::string& pane);
  std::vector<PaneDetails> AllPaneDetails();

  // ---- Projects, groups, saved layouts, the open-project session ----
  // Command loop (or start-up before the loop runs). Errors carry the
  // sentence a window shows as it is.

  // The rail's rows, sorted by the user's order, then by opening.
  std::vector<workspace::Project> Projects();
  // The tabs of the project on show, in tab order.
  std::vector<const workspace::Tab*> VisibleTabs();
  // Opens a folder as a project, or selects it when it is open already.
  base::Status OpenProject(const std::string& path);
  // Shows an open project (a group: its member shown last); unknown: nothing.
  void SelectProject(const std::string& root);
  // Shows one member folder of a project.
  void SelectRepo(const std::string& root);
  // Closes the project holding root; refused while one of its panes is locked.
  base::Status CloseProject(const std::string& root);
  // The roots closed during this run, in closing order.
  std::vector<std::string> ClosedRoots() const { return closed_roots_; }
  // The open root that is folder (same text, same cleaned path, or the same
  // directory on disk).
  std::pair<std::string, bool> OpenRootFor(const std::string& folder) const;
  // The member folders of the project folder belongs to, folder first.
  std::vector<RepoSummary> ProjectRepos(const std::string& folder) const;

  // Groups several open folders into one project; answers the primary folder.
  base::Result<std::string> NewGroupFrom(const std::vector<std::string>& roots,
                                         const std::string& name);
  base::Status AddRepoToGroup(const std::string& root, const std::string& path);
  base::Status RemoveRepoFromGroup(const std::string& root);
  base::Status RenameGroup(const std::string& root, const std::string& name);

  // Every open project's layout, then the list of open projects.
  base::Status SaveAll();
  base::Status SaveLayouts();
  // The save made while running: every layout and, once this run reopened
  // the last run's projects, the list of open projects when it changed, so
  // that a crash loses neither. A run started with -new keeps the old list
  // until its exit merges the two.
  base::Status SaveRunning();
  base::Status SaveProject(const std::string& root);
  // Restores the active project's saved layout; whether a tab came back. The
  // failures met meanwhile go to *failure (empty when none).
  bool Restore(base::Error* failure = nullptr);
  // Ends the pane processes an earlier run left running when it ended badly
  // (their records in worktree-procs.json), unless another instance runs;
  // answers how many panes' processes were ended. Called once by New.
  static int ReapStaleWorktreeProcesses();
  // The failures met while restoring since the last call, joined; empty when none.
  base::Error RestoreErrors();
  // Reopens the other projects of the last run; how many were reopened.
  int RestoreSession();
  // The list of open projects to save now.
  store::Session Session() const;
  base::Status SaveSession();

  // Shows the pane holding a stored conversation, or resumes it in a new pane
  // of a new tab. Empty cwd: the active root; empty title: "resumed"; agent:
  // the agent tried first (may be empty).
  // known: the branch of the folder, read by the caller off the loop.
  base::Status OpenConversationAs(const std::string& id, const std::string& cwd,
                                  const std::string& title, const std::string& agent,
                                  const std::optional<KnownBranch>& known = std::nullopt);
  base::Status OpenConversation(const std::string& id, const std::string& cwd,
                                const std::string& title) {
    return OpenConversationAs(id, cwd, title, "");
  }
  // ---- end of projects ----

  // ---- Pane operations, rearranging, prompts (command loop unless said) ----
  // Tabs and panes. False answers: unknown id, or a locked pane.
  bool CloseTab(const std::string& tab);
  // The tab's locked panes in leaf order; empty for an unknown tab.
  std::vector<std::string> TabLockedPanes(const std::string& tab) const;
  bool SetPaneLocked(const std::string& pane, bool on);
  void SelectTab(const std::string& tab);
  void NextTab() { cycleTab(1); }
  void PrevTab() { cycleTab(-1); }
  // Splits the active tab's focused pane; the new pane takes the focus.
  void SplitPane(layout::Dir dir, session::Kind kind) { splitPaneIn(dir, kind, "", "", "", ""); }
  void SplitPaneIn(layout::Dir dir, session::Kind kind, const std::string& folder) {
    splitPaneIn(dir, kind, "", "", folder, "");
  }
  void SplitPaneInWith(layout::Dir dir, session::Kind kind, const std::string& agent,
                       const std::string& model, const std::string& folder) {
    splitPaneIn(dir, kind, agent, model, folder, "");
  }
  void SplitPaneInProject(layout::Dir dir, session::Kind kind, const std::string& root) {
    SplitPaneInProjectWith(dir, kind, "", "", root);
  }
  void SplitPaneInProjectWith(layout::Dir dir, session::Kind kind, const std::string& agent,
                              const std::string& model, const std::string& root);
  void ClosePane();
  bool ClosePaneByID(const std::string& pane);
  struct ClosedPanes {
    int Panes = 0;   // panes closed
    int Tabs = 0;    // tabs that closed with them
    int Locked = 0;  // finished panes left because they are locked
  };
  // keep: a pane left open whatever it looks like, the agent that asked:
  // it is running the command, though its screen may have gone quiet.
  ClosedPanes CloseFinishedPanes(const std::string& keep = "");
  // An idle agent with no background task, or a program that exited cleanly.
  bool PaneFinished(const std::string& pane);
  void RestartPane();
  void FocusPane(const std::string& pane);
  void RevealPane(const std::string& pane);
  void ToggleZoom();
  bool ToggleZoomByID(const std::string& pane);
  bool SetPaneMuted(const std::string& pane, bool on);
  bool SetPanePeerName(const std::string& pane, const std::string& name);
  // Names an action of the key table with its keys (the zoom refusal of a
  // keyboard move uses it); unset, the action id itself is named.
  void SetActionNamer(std::function<std::string(std::string_view action)> fn);
  // The team layer's part in closing panes; may be empty.
  struct TeamClosing {
    // Forget the pane's team inbox (a pane closed by the user).
    std::function<void(const std::string& pane)> forget_inbox;
  };
  void SetTeamClosing(TeamClosing hooks);

  // ---- Briefings (context.cpp, briefing.cpp) ----
  // The facts of the pane's briefing, taken now; false with an empty record
  // when the pane is not open. Command loop.
  std::pair<PaneContext, bool> ContextOf(const std::string& pane);
  // The agent's first prompt: the briefing in front for mode "prompt", and
  // for "task" when the text is not blank; the text itself otherwise.
  std::string OpeningPrompt(const std::string& pane, const std::string& text,
                            std::string_view mode);
  // The same from a briefing taken earlier (taken), or taken now when none.
  std::string openingPrompt(const std::string& pane, const std::string& text,
                            std::string_view mode, const PaneContext* taken);
  // The board counts the pane's briefing shows, and whether they could be
  // read; none for a shell or a pane that is not open.
  std::pair<tasks::Counts, bool> TaskCounts(const std::string& pane);
  // Hands a notice to the window server's notice hook (the recordings' one):
  // every open window shows it as an error. Any thread.
  void note(const std::string& key, const std::string& text);

  // ---- Team: roster, messages, task board ----
  // The agent panes of the pane's project in display order, the pane marked
  // Self; "no pane %q is open here" for a pane that is not open. Command loop.
  base::Result<std::vector<team::Member>> Roster(const std::string& pane);
  // Sends text from an agent pane to the panes target names. Command loop.
  base::Result<SendOutcome> SendMessage(const std::string& pane, const std::string& target,
                                        const std::string& text);
  // The pane's unread messages (all with all), and one message read. Command loop.
  base::Result<std::vector<team::Message>> Inbox(const std::string& pane, bool all);
  base::Result<team::Message> ReadMessage(const std::string& pane, int64_t id);
  // How many messages of the pane's inbox are unread. Any thread.
  int Unread(const std::string& pane);
  // The one message store of the instance. Any thread.
  team::Store& TeamStore();
  // Returns once the team events recorded before the call are in the bytes
  // of team-events.jsonl (the messages file follows on the worker pool).
  // Any thread but the loop: it waits for the team writer.
  void WaitTeamEvents();
  // Why an agent request that names pane may not come from the holder of
  // launch; empty when the pane is not open, or launch is its current start's.
  std::string CallerRefusal(const std::string& pane, const std::string& launch) const;
  // The actor, roster and board of an agent pane's task request; refuses a
  // pane that is not open or is a shell. Command loop.
  base::Result<TaskCaller> TaskCallerOf(const std::string& pane);
  // Runs one task request for the caller: checks, the board operation, the
  // notices. Any thread (the board and the message store lock themselves).
  base::Result<TaskReply> RunTask(const TaskCaller& who, const hooks::TaskRequest& req);
  // The board of a project's primary root; the worktrees of one repository
  // share one. Asks git the first time. Any thread.
  std::shared_ptr<tasks::Board> BoardOf(const std::string& root);

  // The mail line for the pane's next hook reply ("[quillmoor] 1 new message
  // from ..."), or empty when there is nothing new, no reminder is due or the
  // pane's agent reports no hooks; the messages it covers are marked notified.
  // The agent API's request threads.
  std::string HookNotice(const std::string& pane);
  // The agents' own send-message tool calls seen in hook events, oldest first,
  // and the log's revision. Any thread.
  std::vector<team::Tap> Taps() const;
  uint64_t TapRev() const;
  // Marks messages as delivered by a typed wake. Any thread.
  void MarkMessagesWoken(const std::string& pane, const std::vector<int64_t>& ids);
  // The wake switches changed in prefs.json: read them again at the next check.
  void WakeSettingsChanged();

  // ---- The Team panel's operations (command loop) ----
  // A window names a project by a root; empty means the project on show. Each
  // refuses a root that is no open project with "no project is open at %s".
  // What the user does here is done as the user at the window.
  base::Result<std::string> TeamRoot(const std::string& root);
  // The project's agent members (none marked self), and every pane of it.
  base::Result<std::vector<team::Member>> TeamMembers(const std::string& root);
  base::Result<std::vector<PaneRef>> TeamPanes(const std::string& root);
  // How many open panes were started below the pane, at any depth.
  int HelpersBelow(const std::string& pane) const;
  base::Result<std::shared_ptr<tasks::Board>> TeamBoard(const std::string& root);
  // A task request and a message as the user, who passes every manager check.
  base::Result<TaskReply> UserTask(const std::string& root, const hooks::TaskRequest& req);
  base::Result<SendOutcome> UserMessage(const std::string& root, const std::string& target,
                                        const std::string& text);
  // The messages of every member's inbox by id, with the members.
  struct TeamMail {
    std::vector<team::Message> Messages;
    std::vector<team::Member> Members;
  };
  base::Result<TeamMail> TeamMessages(const std::string& root);
  // Marks a message of a member's inbox as seen by the user (not read).
  base::Result<team::Message> UserSeeMessage(const std::string& root, const std::string& pane,
                                             int64_t id);
  uint64_t TeamMessageRev() const;
  // Closes the finished members among panes (at most 100), telling each one's
  // parent; the others get a refusal line each ("<label>: locked", ...).
  struct ClosedFinished {
    int Closed = 0;
    std::vector<std::string> Refused;
  };
  base::Result<ClosedFinished> CloseFinishedIn(const std::string& root,
                                               const std::vector<std::string>& panes);

  // Rearranging. Errors carry the sentence shown to the user as it is; all
  // checks run before anything changes.
  base::Status MovePane(const std::string& pane, const std::string& target, layout::Edge edge);
  base::Status SwapPanes(const std::string& a, const std::string& b);
  // Swaps the focused pane with its neighbour; the opposite move right after
  // restores the layout exactly.
  base::Status MovePaneDir(layout::Direction d);
  base::Status MovePaneToTab(const std::string& pane, const std::string& tab);
  base::Status MovePaneToNewTab(const std::string& pane);
  base::Status TilePanes();
  // The merged tab's panes go after the target's.
  base::Status MergeTab(const std::string& tab, const std::string& target, layout::Dir dir) {
    return mergeTab(tab, target, dir, false);
  }
  base::Status MergeTabsInProject(const std::string& tab, layout::Dir dir);
  // Moves tab before `before`, or after its project's last tab when empty.
  base::Status MoveTab(const std::string& tab, const std::string& before);

  // Prompts and broadcast.
  struct SendResult {
    bool Queued = false;   // the agent was working: the text waits for its turn to end
    bool Shell = false;    // the pane is a shell
    bool Waiting = false;  // the text answers the agent's question
    bool Routed = false;   // the agent started again on a routed model with the text
  };
  // Types text into one pane as the application; at most 16 KB.
  std::pair<SendResult, base::Status> SendToPane(const std::string& pane, const std::string& text,
                                                 bool allow_shell);
  // Types text into every broadcast target of focus as the user.
  void SendPromptTo(const std::string& focus, const std::string& text, bool submit);
  // The live terminal panes of the tab on show that are members or focus.
  std::vector<PaneRef> BroadcastTargetsFor(const std::string& focus);
  bool InBroadcast(const std::string& pane) const;
  bool BroadcastOn() const { return broadcast_; }
  void ToggleBroadcast();
  void ToggleBroadcastMember();
  // ---- end of pane operations ----

 private:
  friend class terminalRuntime;
  friend struct RecordingState;
  struct Hooks;  // the atomically swapped callbacks, shared with sessions

  explicit Workspace(Options opts);

  // The git refresh (git_refresh.cpp).
  struct GitRefresh;
  static std::shared_ptr<GitRefresh> newGitRefresh(Workspace* ws);
  void refreshGit(const Post& post, const std::function<bool(const workspace::Pane&)>& filter);
  void applyGit(const std::string& key, bool timed_out, const gitx::Status& st);
  void stopRefreshes();

  // The conflict radar (radar.cpp), run at the end of each git refresh.
  bool radarAvailable() const;
  int64_t radarEnable();
  void radarOff(const Post& post);
  void refreshRadar(const Post& post, const std::vector<RadarCheckout>& checkouts, int64_t gen);
  void radarSeen(const std::string& dir_key);
  void radarMissing(const Post& post, int64_t gen, const std::string& dir_key);
  void pruneRadar(int64_t gen);
  void stopRadar();
  void startRadarSweep();
  std::optional<std::pair<std::string, RadarCheckout>> radarRepo(const RadarHooks& h,
                                                                 const RadarCheckout& c);
  std::shared_ptr<radar::Engine> radarOf(const RadarHooks& h, int64_t gen, const std::string& repo,
                                         const std::vector<RadarCheckout>& checkouts);
  base::Result<std::shared_ptr<const gitx::Bases>> radarBasesOf(const RadarHooks& h,
                                                                const gitx::Ctx& ctx, int64_t gen,
                                                                const std::string& repo,
                                                                const std::string& folder);
  base::Result<std::string> radarBaseFor(const RadarHooks& h, const gitx::Ctx& ctx, int64_t gen,
                                         const gitx::Bases& bases, const RadarCheckout& c);
  bool radarKnownClean(const gitx::Bases& bases, const RadarCheckout& c);
  bool radarLazyFetch(const RadarHooks& h, const gitx::Ctx& ctx, const std::string& repo,
                      const std::string& folder);
  std::vector<radar::Input> radarSnapshots(const RadarHooks& h, const gitx::Ctx& ctx, int64_t gen,
                                           const gitx::Scratch& scratch, const gitx::Bases& bases,
                                           const std::vector<RadarCheckout>& checkouts);
  bool radarBackedOff(const RadarCheckout& c);
  void radarSnapshotWorked(const RadarCheckout& c);
  void radarLogUnknown(const RadarHooks& h, const gitx::Ctx& ctx, const base::Error& err,
                       std::chrono::nanoseconds elapsed, const std::string& what,
                       const RadarCheckout& c);
  void applyConflicts(int64_t gen, const std::string& repo,
                      const std::shared_ptr<radar::Engine>& engine);
  void clearConflicts();

  void wake() const;
  void wakeConversation(const std::string& pane) const;
  void notePaneClosed(const std::string& pane) const;

  PaneRef newPane(session::Kind kind, const std::string& agent, const std::string& model,
                  std::string cwd, std::string name, std::string root);
  // opening: the briefing taken when the pane was made, if it was.
  void startPane(const PaneRef& p, bool resume, const PaneContext* opening = nullptr);
  void recordWorktreeProcess(const workspace::Pane& p, const session::Session& s);
  void destroyPane(const std::string& id);
  // Ends a closed pane's processes (see destroyPane).
  void endPane(const PaneRef& p);
  // Reads the branch of a new pane's folder off the loop (git may take
  // seconds); an agent pane starts once it is known, on the loop. False when
  // there is no pool or it refused.
  bool branchOffLoop(const PaneRef& p, bool start);
  // The branch a pane starting in folder shows: the caller's reading when it
  // is of that folder, else read now.
  static std::string branchFor(const std::string& folder, const std::optional<KnownBranch>& known);
  // Ends s off the loop without holding a thread (Session::CloseAsync); then
  // runs once it is gone, on the timer service's thread.
  void endSessionAsync(std::shared_ptr<session::Session> s, std::function<void()> then);
  // Ends a pane's old session off the loop, then starts the pane again on
  // the loop (see RestartPaneByID).
  void restartAfterClose(const PaneRef& p, std::shared_ptr<session::Session> old, bool resume);
  std::vector<std::string> environ(const std::vector<std::string>& extra);
  std::vector<std::string> paneEnv(const PaneRef& p, const std::string& agent,
                                   const std::string& model);
  std::string defaultAgentFor(const std::string& root);
  std::pair<std::string, std::string> resolveChoice(const std::string& root,
                                                    const std::string& agent,
                                                    const std::string& model);
  std::optional<agent::Spec> specFor(const std::string& root, const std::string& agent);
  bool transcriptExists(const std::string& id, const agent::Spec& spec) const;
  std::string rootOf(const workspace::Pane& p) const;
  workspace::Tab* tabHoldingPane(std::string_view pane) const;
  std::string openRootFor(const std::string& path) const;
  std::string projectForOr(const std::string& path, const std::string& fallback) const;
  static std::shared_ptr<PaneRuntime> storedRuntime(const workspace::Pane& p);
  // A structured pane's start failure: the pane's error, and after a
  // restart a notice in its carried conversation.
  void failStructured(const PaneRef& p, base::Error err);
  // Restarts a structured pane: its conversation so far is carried into the
  // next session, the old runtime is closed (off the loop) and the pane
  // started again.
  void restartStructured(const PaneRef& p, std::shared_ptr<PaneRuntime> old);
  std::map<std::string, std::shared_ptr<PaneRuntimeFactory>> runtime_factories_;  // command loop
  StructuredCommandFor structured_command_;  // under mu_
  // Told when a pane's terminal changes (WatchTerminals).
  mutable std::mutex terminal_watch_mu_;
  std::function<void(const std::string&)> terminal_watch_;  // under terminal_watch_mu_
  void terminalChanged(const std::string& pane);
  std::string helperProject(const std::string& path, const std::string& fallback) const;
  std::string conversationOf(const workspace::Pane& p) const;
  ConversationSource conversationSourceLocked(const PaneRef& p);
  std::shared_ptr<agent::Catalog> agents();
  // The name, archived flag and order the recent-projects file gives root.
  store::ProjectMeta projectMetaFor(const std::string& root) const;
  void nameTabAfterPrompt(const std::string& pane, std::string_view prompt);
  // Every layout, then the list of open projects when list is true.
  base::Status saveLayoutsAnd(bool list);
  int setPeerName(const std::string& pane, const std::string& name, const std::string& launch);
  // Under mu_ (either mode): the helper limit and the chain above a pane.
  base::Status helperRoomLocked(const std::string& pane) const;
  int helpersBelow(const std::string& pane) const;
  std::vector<std::string> ancestorsLocked(const workspace::Pane& p) const;
  void placeSpawned(const std::string& from, const SpawnOptions& o, const std::string& pane,
                    const std::string& title);

  // The knowledge pointer (knowledge.cpp).
  struct knowledgeVisibility;
  std::string knowledgeDir(const std::string& pane, const std::string& cwd,
                           const std::string& root);
  // Whether the root's repository is known to be private; never waits, and
  // starts the one lookup of the root the first time.
  bool knowledgePrivate(const std::string& pane, const std::string& root);
  void lookVisibility(const std::string& pane, const std::string& root,
                      const std::shared_ptr<visibilityResult>& r, std::stop_token stop);
  void askAboutKnowledge(const std::string& pane, const std::string& root);
  void stopKnowledgeLookups();
  static std::shared_ptr<knowledgeVisibility> newKnowledge();
  std::shared_ptr<knowledgeVisibility> knowledge_;

  // Pane recorders (recording.cpp).
  void kickRecording(const std::string& pane, bool byUser);
  void stopRecorderAsync(const std::string& pane, bool finalPass);
  void stopRecorders();
  std::shared_ptr<RecordingState> rec_;

  // Batons (baton.cpp).
  std::vector<agent::Spec> apiSpecs();
  std::vector<std::string> keyValues();
  // The ids of the batons open panes were started from.
  std::set<std::string> batonsInUse() const;
  std::pair<std::vector<std::string>, bool> batonRoots(const std::string& pane) const;

  Options opts_;
  base::Clock& clock_;
  std::shared_ptr<Hooks> hooks_;
  std::shared_ptr<const RadarHooks> radar_hooks_;  // complete: no member empty
  std::shared_ptr<GitRefresh> git_;  // the git refresh's state (git_refresh.cpp)
  std::shared_ptr<jevgate::StatusAssist> status_assist_;

  // Command loop.
  std::vector<std::unique_ptr<workspace::Tab>> tabs_;
  std::vector<std::string> open_roots_;
  std::string active_root_;
  std::string active_tab_;
  std::string self_exe_;
  std::string spawn_cmd_;
  std::string settings_dir_;
  std::string claude_exe_;
  AgentApi api_;
  std::function<void()> uninstall_;  // takes the handlers off the agent API
  bool closed_ = false;

  mutable std::shared_mutex mu_;  // the pane table and the mu-guarded pane fields
  std::map<std::string, PaneRef, std::less<>> panes_;
  // Under the checks' own process-wide lock (background_checks.cpp).
  std::map<std::string, std::shared_ptr<backgroundCheck>> bg_checks_;
  std::map<std::string, std::string> pending_titles_;

  mutable std::shared_mutex catalog_mu_;  // after mu_
  std::shared_ptr<agent::Catalog> catalog_;
  std::string run_agent_;

  mutable std::shared_mutex project_mu_;
  std::map<std::string, store::ProjectMeta> project_meta_;

  // ---- Projects, groups, saved layouts, the open-project session ----
  struct AwayRoot {
    std::string root;
    int starts = 0;
  };
  struct restoreContext;
  void initGroups();
  base::Status openProjectInto(const std::string& path, store::ProjectGroup* group);
  void touchRecent(const std::string& root);
  bool hasLockedPane(const store::ProjectGroup& g) const;
  base::Status closeOneRoot(const std::string& root, const store::ProjectGroup& g);
  std::pair<std::string, bool> openRootOnDisk(const std::string& folder) const;
  void focusFirstTabOf(const std::string& root);
  std::vector<workspace::Tab*> tabsOfGroup(const std::string& group_id) const;
  std::vector<workspace::Tab*> barOf(const std::string& root) const;
  store::ProjectGroup* groupOf(const std::string& folder);
  const store::ProjectGroup* groupOf(const std::string& folder) const;
  std::vector<store::ProjectGroup*> groupsInOrder();
  std::map<std::string, std::string> groupDisplayNames(
      const std::vector<store::ProjectGroup*>& groups) const;
  std::string repoLabel(const std::string& folder) const;
  store::ProjectGroup* ensureGroup(const std::string& folder);
  void addToGroup(store::ProjectGroup& g, const std::string& folder);
  void putGroup(store::ProjectGroup g);
  void noteActiveRoot();
  base::Status persistGroups();
  void keepRebuiltGroup();
  base::Result<store::ProjectGroup*> resolveGroup(const std::string& folder);
  int restoreProject(const std::string& root);
  void launch(const std::vector<PaneRef>& panes);
  void ensureProjectOpen(const std::string& root);
  bool sessionRootIsOpen(const std::string& folder) const;
  std::unique_ptr<layout::Node> decodeNode(const store::Node& saved, const std::string& root,
                                           restoreContext& ctx);
  std::optional<store::Node> encodeNode(const layout::Node* n, const std::string& root) const;

  std::map<std::string, std::string> last_tab_;            // root -> tab id
  std::map<std::string, std::string> last_root_in_group_;  // group id -> root
  std::vector<std::string> closed_roots_;
  std::vector<AwayRoot> away_;
  bool list_reopened_ = false;               // RestoreSession ran
  std::optional<store::Session> list_saved_;  // the list as last written
  std::map<std::string, store::ProjectGroup> groups_;  // group id -> group
  std::map<std::string, std::string> root_group_;      // root -> group id
  std::vector<store::ProjectGroup> saved_groups_;      // groups remembered for this run
  std::vector<base::Error> restore_errs_;
  std::vector<PaneRef>* defer_launch_ = nullptr;
  std::vector<std::string> opening_;
  // The recent-projects writer: roots handed over without waiting (dropped
  // when 32 wait), recorded in order by one task; started on first use.
  void stopRecentTouches();
  std::unique_ptr<base::Chan<std::string>> recent_touches_;
  std::jthread recent_writer_;
  // ---- end of projects ----

  // ---- Pane operations, rearranging, prompts ----
  struct keyMove {
    std::string tab, pane, other;
    layout::Direction dir = layout::Direction::kRight;
    std::string order;
  };
  void cycleTab(int step);
  void splitPaneIn(layout::Dir dir, session::Kind kind, const std::string& agent,
                   const std::string& model, const std::string& folder, std::string root);
  bool paneFinished(const std::string& pane);
  // Whether a helper the pane started (its Parent) is still starting,
  // working, waiting or blocked: a manager idle between its helpers' reports
  // is not done.
  bool helpersBusy(const std::string& pane);
  void forgetInbox(const std::string& pane);
  void detachPane(const std::string& pane);
  void unlinkTab(const workspace::Tab* tab);
  void landOn(workspace::Tab* tab, const std::string& pane);
  std::string paneBesideTheGap(workspace::Tab& tab, const std::string& pane);
  bool sameProject(const std::string& a, const std::string& b) const;
  static std::string paneOrder(const workspace::Tab& tab);
  base::Status mergeTab(const std::string& from, const std::string& into, layout::Dir dir,
                        bool first);
  bool routeFirstTurn(const PaneRef& p, const std::string& text);
  bool claimSend(const PaneRef& p);
  void releaseSend(const PaneRef& p);
  // Types on a thread of the workspace's own; done calls after the typing.
  void typeLater(std::shared_ptr<session::Session> s, session::InputSource src, std::string text,
                 bool submit, std::function<void()> done);

  std::optional<keyMove> last_key_move_;  // command loop
  bool broadcast_ = false;                // command loop
  bool broadcast_auto_ = false;           // command loop
  std::set<std::string> broadcast_set_;   // under mu_
  std::mutex ops_mu_;                     // guards the two below
  std::function<std::string(std::string_view)> action_namer_;
  TeamClosing team_closing_;
  std::shared_ptr<teamState> team_;  // made in New, never replaced
  void initTeam();
  // Writes and syncs what the team writer still has pending.
  void flushTeam();
  std::vector<PaneRef> projectPanes(const std::string& root, const std::string& self,
                                    bool agents_only);
  std::vector<team::Member> rosterOf(const std::string& root, const std::string& self);
  team::Member memberOf(const PaneRef& p, bool self);
  bool hooksCapable(const std::string& pane);
  bool notifiable(const std::string& pane);
  base::Result<SendOutcome> deliver(const std::vector<team::Member>& roster,
                                    const std::string& target, const std::string& text,
                                    const team::Sender& from);
  void tapSendMessage(const std::string& pane, const hooks::Event& ev);
  std::string paneByPeerName(const std::string& from, const std::string& name) const;

  // Parent notices and idle reports (team.cpp). paneChanged runs on the
  // session's change callback, the idle check on the clock's timer service.
  struct idleReading {
    bool Eligible = false;
    std::string Status;
    base::Clock::Duration IdleFor{};
  };
  idleReading readIdle(const PaneRef& p);
  void notifyParent(const PaneRef& child, const std::string& parent, const std::string& what);
  void paneChanged(const std::string& pane);
  void noteExit(const std::string& pane);
  void noteIdle(const std::string& pane);
  void noteFinished(const PaneRef& child, const std::shared_ptr<session::Session>& sess,
                    const std::string& parent);
  void armIdleReport(const std::string& pane, const std::string& parent,
                     std::weak_ptr<session::Session> sess);
  void idleCheck(const std::string& pane, const std::string& parent,
                 const std::weak_ptr<session::Session>& sess);
  // The parent reports of a structured child: its turns (as noteIdle) and a
  // failure, told once per runtime.
  void noteStructured(const std::string& pane);
  void armStructuredIdle(const std::string& pane, const std::string& parent,
                         std::weak_ptr<PaneRuntime> rt);
  void structuredIdleCheck(const std::string& pane, const std::string& parent,
                           const std::weak_ptr<PaneRuntime>& armed);

  // Typed wake (wake_panes.cpp).
  void startWake();
  void stopWake();
  std::vector<wakeCandidate> wakeCandidates();
  struct Typist {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Texts typed into one session go in the order they were sent, each whole
  // with its Enter; one held until the program reads its terminal keeps the
  // later ones behind it.
  struct TypingLane;
  std::mutex typists_mu_;
  std::vector<Typist> typists_;  // joined when the workspace goes
  std::map<const session::Session*, std::shared_ptr<TypingLane>> lanes_;  // under typists_mu_
  // ---- end of pane operations ----
};

// ---- Titles (pure) ----

// A short title for a prompt or task text (at most 28 characters and "…");
// empty when the text gives none.
std::string summarisePrompt(std::string_view text);
// The text without Markdown marks, lines joined by spaces.
std::string plainPrompt(std::string_view text);
// One line without heading marks and one leading bold or underline mark.
std::string unheaded(std::string_view line);

// A launch token: 26 characters of the RFC 4648 base32 alphabet.
std::string NewLaunchToken();

}  // namespace quillmoor::workspace
