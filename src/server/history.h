// The Resume list: the conversations the agents have stored for a folder (the
// project on show unless the window names one), each with its age, size and
// whether a pane already shows it, for the page's Resume sheet. Listing reads
// the agents' stores, so it runs on the worker pool; the folder and the open
// conversations are read on the command loop. A window that asks again before
// its listing is done gets the newest answer only (NewestAnswer).
//
//   server::InstallHistoryCommands(hub, {.active_root = ..., .open_conversations = ...});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "session/transcript/transcript.h"

namespace quillmoor::server {

class ControlClient;
class ControlHub;

// Makes sure a window gets the answer to its newest request of a panel only:
// an answer overtaken by a later request of the same window is dropped. One
// per panel; any thread.
class NewestAnswer {
 public:
  // A new ticket, now the window's newest.
  uint64_t Asked(const ControlClient* window);
  // True only for the window's newest ticket, which is then used up.
  bool Answer(const ControlClient* window, uint64_t ticket);
  // Answer, and when the ticket is the newest, send (a queueing that does not
  // wait) while no later request can be asked: an answer that was the newest
  // as it was checked is sent before the answer to any request after it.
  bool AnswerWith(const ControlClient* window, uint64_t ticket, const std::function<void()>& send);

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<const ControlClient*, uint64_t> newest_;
};

// How long ago, in words: "just now" under a minute, else "1 minute ago",
// "5 hours ago", "3 days ago", "13 months ago" (no years).
std::string humanAgo(std::chrono::nanoseconds d);

struct HistoryDeps {
  // Command loop: the root of the project on show.
  std::function<std::string()> active_root;
  // Command loop: the conversation ids the panes of every tab show.
  std::function<std::set<std::string>()> open_conversations;
  // Off the loop: the agents whose conversations are listed (the catalog,
  // loaded afresh) and the conversations stored for a folder.
  std::function<std::vector<agent::Spec>()> specs = session::transcript::AgentSpecs;
  std::function<std::pair<std::vector<session::transcript::Conversation>, base::Error>(
      const std::vector<agent::Spec>&, const std::string&)>
      source = session::transcript::All;
  // The time ages are counted to; empty: the machine's clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The "conversations" command.
void InstallHistoryCommands(ControlHub& hub, HistoryDeps deps);
void UninstallHistoryCommands(ControlHub& hub);

}  // namespace quillmoor::server
