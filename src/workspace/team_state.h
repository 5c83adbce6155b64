// The team state the workspace keeps for the whole instance: the message
// store, the event log and the boards. Internal to the workspace.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tasks/board.h"
#include "team/events.h"
#include "team/messages.h"

namespace quillmoor::workspace {

struct teamState {
  explicit teamState(base::Clock* clock) : inbox(clock) {}

  team::Store inbox;
  team::EventLog events;
  std::string eventsPath;  // empty: the log is kept in memory only
  std::mutex evMu;         // one encode-and-write of the event log at a time
  std::mutex saveMu;       // one snapshot-and-write of messages.json at a time

  std::mutex boardsMu;  // guards boards
  // Open boards by the cleaned path of their main checkout; never dropped.
  std::map<std::string, std::shared_ptr<tasks::Board>> boards;
};

}  // namespace quillmoor::workspace
