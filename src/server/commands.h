// Control commands: the record a window sends on its control socket, and the
// table of commands the dispatcher reads.
//
// Every command is one entry (name, how it runs, what a relay window may do
// with it, the function that carries it out), registered from the file of the
// feature it belongs to:
//
//   const bool registered = server::RegisterCommands({
//       {.name = "renameTab", .runs = server::Runs::kLoop, .handler = renameTab},
//   });
//
// The dispatcher (Dispatch) and the tests read the same table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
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

// What a window reached through the relay may do with a command.
enum class RelayAccess {
  kFull,         // full devices may send it; viewer devices may not
  kViewerWatch,  // viewer devices that may watch panes may send it too
};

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
  RelayAccess relay = RelayAccess::kFull;
  // Conversation text is shown on the desktop only: refused from every relay
  // window before it reaches the handler.
  bool desk_only_text = false;
  CommandHandler handler;
};

// An entry is immutable once made; replacing a name swaps the pointer, so a
// command being dispatched keeps the entry it found.
using CommandRef = std::shared_ptr<const CommandEntry>;

// The commands one hub dispatches: the entries its features install with
// their own dependencies (RegisterCommands(hub, ...)). Thread-safe.
class CommandTable {
 public:
  // Adds entries; a name already present is replaced.
  void Add(std::vector<CommandEntry> entries);
  // The entry of that exact name, or nullptr.
  CommandRef Find(std::string_view name) const;
  // Every name, sorted.
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, CommandRef, std::less<>> entries_;
};

// The built-in catalogue: commands that need nothing of a particular hub,
// registered from static initialisers (a name already present is replaced).
// Every hub looks in its own table first, then here. Returns true so that a
// feature file can register from a static initialiser.
bool RegisterCommands(std::vector<CommandEntry> entries);
// Adds entries to that hub's own table.
void RegisterCommands(ControlHub& hub, std::vector<CommandEntry> entries);
// The catalogue's entry of that exact name, or nullptr.
CommandRef FindCommand(std::string_view name);
// Every name in the catalogue, sorted.
std::vector<std::string> CommandNames();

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
