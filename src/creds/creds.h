// The API key store: keys.json in the state directory, and the rule that
// decides which key an API agent gets.
//
// A key either comes from the environment or was stored with the program. An
// agent's own variables beat its stored key, and the stored key beats the
// shared QUILLMOOR_API_KEY (Resolve). Keys are never shown back: a Status says
// only whether a key is set and where it comes from, and no error or log line
// of this package holds a key.
//
// keys.json maps agent ids to keys; ids beginning "@" belong to no agent (the
// only one used is "@typesafe", the Dud classifier's key). One mutex in this
// process guards every read-change-save of the file; other processes are kept
// apart only by the file being replaced whole by rename. Clearing a key also
// removes the temporary copies of the file that killed writes left behind.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/spec.h"
#include "base/error.h"

namespace quillmoor::creds {

// Where a resolved key came from.
inline constexpr std::string_view kSourceEnv = "env";
inline constexpr std::string_view kSourceStore = "store";

// The reserved id of the Dud classifier's key.
inline constexpr std::string_view kDudID = "@typesafe";

// The file name of the store inside the state directory.
inline constexpr std::string_view kKeysFile = "keys.json";

// The key an agent gets: Source "env" with the variable's name in Var,
// "store" with an empty Var, or everything empty when there is none.
struct Resolved {
  std::string Key;
  std::string Source;  // kSourceEnv, kSourceStore or empty
  std::string Var;
};
Resolved Resolve(const agent::Spec& spec);

// The environment entry ("NAME=key") that hands a stored key to the agent's
// pane under its first own variable; empty when the key came from the
// environment (the pane inherits it) or there is none.
std::vector<std::string> Env(const agent::Spec& spec);

// The key status of one API agent, as windows and the keys command show it.
struct Status {
  std::string Agent;
  std::string Name;
  bool Set = false;               // a key was found
  std::string Source;             // kSourceEnv or kSourceStore when set
  std::string Env;                // the variable the key came from
  bool Stored = false;            // a key is stored, in use or not
  std::vector<std::string> Vars;  // the agent's own key variables
  bool NotNeeded = false;         // it talks to a model on this machine

  bool operator==(const Status&) const = default;
};
Status StatusOf(const agent::Spec& spec);
// StatusOf of every API agent of agent entries, in order; other agents are skipped.
std::vector<Status> StatusAll(const std::vector<agent::Spec>& specs);
// One line for the user, never holding the key.
std::string Describe(const Status& status);

// The agent ids with a stored key, sorted.
base::Result<std::vector<std::string>> Names();
// Stores key for the agent id (both trimmed).
base::Status Set(std::string_view id, std::string_view key);
// Removes the agent's key; true when there was one.
base::Result<bool> Clear(std::string_view id);

// The stored Dud key, empty when none.
std::string DudKey();
base::Status SetDudKey(std::string_view key);
base::Result<bool> ClearDudKey();

// --- Internal, shared by the files of this package --------------------------

// The mutex over every read and read-change-save of the file.
std::mutex& mu();
// The full path of keys.json.
base::Result<std::string> path();
using KeyMap = std::map<std::string, std::string>;
// The file's entries (mu held); a missing file is an empty map.
base::Result<KeyMap> load();
// Replaces the file with keys (mu held), mode 0600, through the store's
// atomic write.
base::Status save(const KeyMap& keys);
// Removes the temporary copies of keys.json left by killed writes (mu held).
void dropKeyCopies();
// Whether id (trimmed) begins with "@": a key that belongs to no agent.
bool reserved(std::string_view id);
// The stored key of id, trimmed; empty for an empty id or when the file
// cannot be read. stored also gives empty for a reserved id.
std::string storedRaw(std::string_view id);
std::string stored(std::string_view id);

}  // namespace quillmoor::creds
