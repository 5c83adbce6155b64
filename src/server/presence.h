// Desk presence told by the windows. A window on this machine that the user
// really uses (keys, pointer presses, the wheel, pointer movement) sends
// `presence` with kind "used", at most twice a minute; where the desktop's own
// idle time cannot be read, these reports say whether somebody is at the desk.
// Windows reached through the relay are not the desk: their reports are
// ignored. Reports live in memory only and go with the window's connection.
//
//   std::shared_ptr<DeskPresence> desk = server::InstallPresenceCommand(hub);
//   if (desk->WindowUsed()) { /* somebody is at the desk */ }
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace quillmoor::server {

class ControlClient;
class ControlHub;

class DeskPresence {
 public:
  // A report counts for this long.
  static constexpr std::chrono::seconds kRecent{120};

  explicit DeskPresence(base::Clock* clock = nullptr);

  // Records now as the window's last use when used, else forgets its report.
  // A relay window changes nothing.
  void SetUsed(const std::shared_ptr<ControlClient>& window, bool used);
  // Whether a desk window still connected reported use less than kRecent ago.
  bool WindowUsed();

 private:
  struct Report {
    std::weak_ptr<ControlClient> window;
    base::Clock::MonoTime at;
  };

  base::Clock& clock_;
  std::mutex mu_;
  std::map<const ControlClient*, Report> desk_;
};

// Registers the `presence` command for the hub's windows and returns the
// presence it feeds; DeskPresenceOf gives it later (null before Install).
std::shared_ptr<DeskPresence> InstallPresenceCommand(ControlHub& hub, base::Clock* clock = nullptr);
std::shared_ptr<DeskPresence> DeskPresenceOf(const ControlHub& hub);
void UninstallPresenceCommand(ControlHub& hub);

}  // namespace quillmoor::server
