// When paired devices are told by web push that an agent waits for the user,
// and what the notification says. An agent must have waited for the push
// delay, must not be muted, pushes come at least a minute apart, a waiting
// spell (a pane's status-since time) is pushed once, and nobody may be at
// the desk: the desktop's idle time says so, or where it cannot be read, the
// desk windows' reports of use.
//
//   PushTiming t(idle_reader, [&] { return desk->WindowUsed(); });
//   if (auto n = t.Due(now, waiting, prefs.push, status)) send(*n);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/prefs.h"

namespace quillmoor::server {

// One waiting pane, in the order the tabs and their layouts list them.
struct WaitingAgent {
  std::string id{};
  std::string name{};     // may be empty
  std::string project{};  // the project's name
  base::Clock::WallTime since{};  // when its status became what it is
};

struct PushNotification {
  std::string title{}, body{}, url{}, tag{};
  bool operator==(const PushNotification&) const = default;
};

// The desktop's idle time: how long, whether the screen is locked, and
// whether there was an answer at all.
struct IdleAnswer {
  std::chrono::milliseconds idle{0};
  bool locked = false;
  bool answered = false;
};

// The push delay a stored setting means: 5 to 3600 seconds as given, else 30.
std::chrono::seconds PushDelay(int delay_seconds);

// The notification's words for the agents, on the desk with that host id and
// name (empty: "your desktop").
PushNotification PushAbout(const std::string& host_id, const std::string& desk_name,
                           const std::vector<WaitingAgent>& agents, bool anonymous);

class PushTiming {
 public:
  static constexpr std::chrono::seconds kDeskRecent{120};
  static constexpr std::chrono::seconds kGap{60};
  static constexpr std::chrono::seconds kNoProbeHold{60};

  PushTiming(std::function<IdleAnswer()> idle, std::function<bool()> desk_window_used);

  // Whether somebody counts as being at the desk now.
  bool DeskInUse(base::Clock::MonoTime now);

  // The notification due now, if any, for the waiting panes (muted ones and
  // those used through the relay lately already left out). Remembers what it
  // covered. Run on the command loop.
  std::optional<PushNotification> Due(base::Clock::WallTime now, base::Clock::MonoTime mono,
                                      const std::vector<WaitingAgent>& waiting,
                                      const store::PushPrefs& prefs, const std::string& host_id,
                                      const std::string& desk_name);

  // The last sending's outcome: true when its text differs from the one held.
  bool Outcome(const std::string& error_text);
  std::string LastError() const;

 private:
  std::function<IdleAnswer()> idle_;
  std::function<bool()> desk_window_used_;
  std::mutex idle_mu_;
  base::Clock::MonoTime idle_ask_{};
  bool idle_none_ = false;
  std::map<std::string, base::Clock::WallTime> pushed_;  // loop only
  std::optional<base::Clock::MonoTime> last_;            // loop only
  mutable std::mutex err_mu_;
  std::optional<std::string> err_;
};

}  // namespace quillmoor::server
