// The team state the workspace keeps for the whole instance: the message
// store, the event log and the boards. Internal to the workspace.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "tasks/board.h"
#include "team/events.h"
#include "team/messages.h"
#include "team/notices.h"
#include "team/writer.h"
#include "workspace/wake.h"

namespace quillmoor::workspace {

struct teamState {
  explicit teamState(base::Clock* clock) : inbox(clock), notifier(clock) {}

  team::Store inbox;
  team::Notifier notifier;
  team::TapLog taps;
  team::EventLog events;
  std::string eventsPath;  // empty: the log is kept in memory only
  // Writes messages.json and team-events.jsonl off the threads that change
  // them; none when the files are not kept. Made after the store and the
  // log, so gone (flushed) before them.
  std::unique_ptr<team::Writer> writer;

  // How long a helper must stay idle before its parent hears of it, and the
  // pending idle checks by pane (a check re-armed replaces its timer).
  base::Clock::Duration dwell = std::chrono::seconds(5);
  std::mutex timersMu;
  std::map<std::string, std::unique_ptr<base::Timer>> idleTimers;

  // Typed wake: the switches, the store seen by the service, the service.
  std::unique_ptr<WakeSettings> wakeSettings;
  std::unique_ptr<wakeMail> wakeMailbox;
  std::unique_ptr<WakeService> wake;

  std::mutex boardsMu;  // guards boards
  // Open boards by the cleaned path of their main checkout; never dropped.
  std::map<std::string, std::shared_ptr<tasks::Board>> boards;
};

// Appends a team event to the log and has the writer add it to
// team-events.jsonl (when the file is kept); a failed write is repeated with
// the next event.
void recordTeamEvent(teamState& s, const team::Event& ev);

}  // namespace quillmoor::workspace
