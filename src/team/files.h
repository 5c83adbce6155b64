// The team layer's two files in the state directory, messages.json and
// team-events.jsonl, read at start and rewritten whole through the store's
// atomic write (mode 0600). A file that cannot be read, or whose bytes do not
// decode, is set aside and reported as every state file is: it is never
// replaced by an empty store at the next write.
//
//   auto path = MessagesPath();
//   LoadMessages(store, *path);            // at start
//   SaveMessages(store, *path);            // after each change
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "team/events.h"
#include "team/messages.h"

namespace quillmoor::team {

inline constexpr std::string_view kMessagesFile = "messages.json";
inline constexpr std::string_view kEventsFile = "team-events.jsonl";

// <state directory>/messages.json and <state directory>/team-events.jsonl.
base::Result<std::string> MessagesPath();
base::Result<std::string> EventsPath();

// Loads the file into the store. A missing file is no failure. A file that
// cannot be read gives "read messages: %w" and sets *unreadable (when given):
// the workspace then keeps its store in memory only and leaves the file as it
// is; SaveMessages would move it aside before writing. One that does not
// decode is set aside now, the store stays empty and the decoding failure is
// returned.
base::Status LoadMessages(Store& store, const std::string& path, bool* unreadable = nullptr);
// Writes the store's snapshot, first moving aside a file that could not be read.
base::Status SaveMessages(const Store& store, const std::string& path);

// The same for the event log; lines that do not decode are dropped one by one.
base::Status LoadEvents(EventLog& log, const std::string& path);
base::Status SaveEvents(const EventLog& log, const std::string& path);

// After both files were loaded: the messages the event log says were
// accepted (a "message" line) whose ids the messages file never reached, as
// when the instance was killed between the two writes. Raises the store's
// next id past them and returns how many there are, so that the loss is told
// and no id is given to two messages.
int SkipLostMessages(Store& store, const EventLog& log);

}  // namespace quillmoor::team
