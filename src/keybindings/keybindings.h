// The user's own key bindings: keybindings.json in the state directory holds
// only where the user departs from the action table's default chords. A chord
// another action already holds is refused; actions go back to their defaults
// one at a time or all together. Nothing is cached: every call reads the file
// afresh, so a hand edit counts from the next call.
//
//   std::optional<keybindings::ConflictError> clash;
//   auto f = keybindings::SetBinding("splitRight", "Ctrl+Shift+E", &clash);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "help/actions.h"

namespace quillmoor::keybindings {

inline constexpr std::string_view kFileName = "keybindings.json";

// The contents of keybindings.json.
struct File {
  int version = 1;
  // Action id -> chosen chord; an empty chord unbinds the action.
  std::map<std::string, std::string> overrides;
};

// The refusal of a chord another action holds: "<chord> is already <name>".
struct ConflictError {
  std::string keys;  // the chord asked for, trimmed
  help::Key with;    // the action that holds it now
  std::string Message() const;
};

// The overrides in force.
base::Result<File> Load();
// Gives the action the chord (empty: no binding). A chord another action
// holds fails with ConflictError::Message(), and conflict (when given) is set.
base::Result<File> SetBinding(std::string_view id, std::string_view chord,
                              std::optional<ConflictError>* conflict = nullptr);
// Drops the action's override.
base::Result<File> ResetBinding(std::string_view id);
// Drops every override.
base::Result<File> ResetAll();

// The chord's signature ("cs:d" for Ctrl+Shift+D); empty when it has none
// (empty, a range, an unknown modifier, no key).
std::string signatureOf(std::string_view chord);

// How a message tells the user to run an action: its name followed by the
// keys it has now (the user's own binding, else the default) in parentheses,
// "Zoom pane (Ctrl+Shift+Z)", or by " (command palette)" when it has none;
// the id itself when the table has no such action.
std::string How(std::string_view id);

}  // namespace quillmoor::keybindings
