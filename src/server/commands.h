// Control commands: the record a window sends on its control socket, and the
// table of commands the dispatcher reads.
//
// Every command is one entry (name, how it runs, what a relay window of each
// role may do with it, the function that carries it out), kept in the file of
// the feature it belongs to and added to the hub's table by that feature's
// Install function while the window server is built:
//
//   hub.AddCommands({
//       {.name = "renameTab", .runs = Runs::kLoop, .relay = relay::kFullDevices,
//        .handler = renameTab},
//   });
//
// Each hub's table is built once: it is sealed when the hub takes its first
// window (or at SealCommands) and never changes after that. The dispatcher
// (Dispatch), the relay check and the tests read that one table; there is no
// table of the process. Decoding is one for all commands (DecodeCommand).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::server {

class ControlClient;
class ControlHub;
class Loop;
class Server;

// The command record. Every key is optional: a missing (or null) key reads as
// the empty string, zero, false or an empty list; unknown keys are ignored.
struct Command {
  std::string cmd;
  std::string id;
  std::string node;
  std::string root;
  std::string dir;
  std::string kind;
  std::string text;
  std::string path;
  int64_t cols = 0;
  int64_t rows = 0;
  std::vector<double> weights;
  bool submit = false;
  uint64_t card_seq = 0;
  std::string request_id;
  std::string option_id;
  std::string base;
  bool force = false;
  bool push = false;
  bool allow_shell = false;
  std::string target;
  std::string edge;
  bool split = false;
  int64_t size = 0;
  std::string agent;
  std::string model;
  std::string relay;
  std::string name;
  std::string join;
  std::string invite;
  std::vector<std::string> files;
  bool has_files = false;  // "files" was given (even empty), not left out or null
  int64_t omitted = 0;
  std::map<std::string, std::string> stamps;
  std::string git_accept;
  std::string git_seen;
  bool follow = false;
  std::string after;
  std::string before;
  std::string entry;
  std::string q;
  std::string media_type;
  std::string data;
  std::string sha256;
  bool purge = false;
  std::string task;
  bool worktree = false;
  std::string role;
  std::string req;
  std::string branch;
  bool muted = false;
  bool locked = false;
  bool recording = false;
  bool confirmed = false;
  bool auto_review = false;
  int64_t gh_number = 0;
  std::string gh_title;
  std::string gh_body;
  std::string gh_base;
  bool gh_draft = false;
  std::string gh_state;
  bool archived = false;
  std::vector<std::string> roots;
  std::string title;
  std::string task_body;  // the key "spec": a task's body (taskAdd)
  bool watch = false;
  std::string state;
  int64_t msg_id = 0;
  std::vector<std::string> panes;
};

// Decodes one control frame. nullopt when the frame is not a JSON object or
// any known key holds a value of the wrong type (the frame is then ignored).
// Keys match exactly first, then regardless of letter case.
std::optional<Command> DecodeCommand(std::string_view frame);

// The phrase a failure while handling c is reported with: "handling a
// command", or "handling the <name> command" with a name longer than 24
// characters cut to 24 and "…".
std::string CommandLabel(std::string_view name);

// Where a command's handler runs.
enum class Runs {
  kReader,  // on the window's reader; it posts to or waits for the loop itself
  kLoop,    // posted to the loop (post and forget); the reader goes on at once
  kAsk,     // run on the loop while the reader waits for it to finish
  kTask,    // on a task of its own; the reader goes on at once
};

// What a window reached through the relay may do with a command, for one
// role of its device.
enum class RelayMay : uint8_t {
  kRefused,   // refused with the viewer notice (kViewerRefusal)
  kRun,       // handled as from a window on this machine
  kDeskOnly,  // conversation text is shown on the desktop only: answered with
              // the desk-only refusal, the handler does not run
};

// A relay device's access, read at each use.
struct DeviceAccess {
  std::string role;  // "full" or "viewer"
  bool watch = false;
};

// What a relay window of each device role may do with a command: a full
// device, a viewer, and a viewer that watches panes.
struct RelayAccess {
  RelayMay full = RelayMay::kRun;
  RelayMay viewer = RelayMay::kRefused;
  RelayMay watcher = RelayMay::kRefused;

  // The rule for a device with that access: "full" exactly is full, any
  // other role a viewer.
  RelayMay For(const DeviceAccess& access) const {
    if (access.role == "full") return full;
    return access.watch ? watcher : viewer;
  }
  bool operator==(const RelayAccess&) const = default;
};

// The access rules commands are given.
namespace relay {
// Full devices only (most commands).
inline constexpr RelayAccess kFullDevices{};
// Viewers that watch panes too.
inline constexpr RelayAccess kPaneWatchers{.watcher = RelayMay::kRun};
// Shows conversation text: refused from every relay window, with the viewer
// notice to viewers.
inline constexpr RelayAccess kDeskText{.full = RelayMay::kDeskOnly};
// The same, where viewers that watch panes pass the role check first.
inline constexpr RelayAccess kPaneWatchersDeskText{.full = RelayMay::kDeskOnly,
                                                   .watcher = RelayMay::kDeskOnly};
}  // namespace relay

// Everything a handler may use. `server` is null where a test runs the hub
// without a window server.
struct CommandContext {
  Server* server = nullptr;
  ControlHub& hub;
  Loop& loop;
  std::shared_ptr<ControlClient> window;
};

using CommandHandler = std::function<void(CommandContext&, const Command&)>;

struct CommandEntry {
  std::string_view name;
  Runs runs = Runs::kReader;
  // Required: every entry says what a relay window of each role may do (a
  // test walks every table for it). One left out counts as full devices
  // only.
  std::optional<RelayAccess> relay;
  CommandHandler handler;
};

// An entry of a sealed table; it lives as long as the hub.
using CommandRef = const CommandEntry*;

// The commands one hub dispatches, fixed when made. Reading needs no lock.
class CommandTable {
 public:
  CommandTable() = default;
  // Two entries of one name are a mistake in the program: it stops, naming
  // the command.
  explicit CommandTable(std::vector<CommandEntry> entries);

  // The entry of that exact name, or nullptr.
  CommandRef Find(std::string_view name) const;
  // Every entry, sorted by name.
  const std::vector<CommandEntry>& entries() const { return entries_; }
  // Every name, sorted.
  std::vector<std::string> Names() const;

 private:
  std::vector<CommandEntry> entries_;
};

// The rule the relay check applies to a command of that entry (null: a name
// no entry has) for a device with that access.
RelayMay RelayRule(CommandRef e, const DeviceAccess& access);

// The notices of the relay checks.
inline constexpr std::string_view kViewerRefusal =
    "This device can only view. Ask for it to be made a full device on the machine Quillmoor runs "
    "on";
inline constexpr std::string_view kDeskOnlyConversations =
    "Conversations are shown on the desktop only for now";

// The encoded notice message: "type" "notice", "text", "error", and "kind"
// when not empty.
std::string NoticeFrame(std::string_view text, bool error, std::string_view kind = {});
// The "type" of an encoded message; empty when it is not a JSON object with one.
std::string MessageType(std::string_view frame);

// Runs one decoded command for the context's window: the relay role check,
// the desk-only check, then the entry's handler where its entry says. An
// unknown name gets no answer. Call on the window's reader.
void Dispatch(CommandContext& ctx, const Command& c);

}  // namespace quillmoor::server
