// The facts about the window a WebSocket connection comes from, worked out by
// the window server before it hands the connection to the control or terminal
// hub. A local window has relay == false and empty device and role; a window
// reached through remote access carries the device it runs on and its role.
#pragma once

#include <string>

namespace quillmoor::server {

struct WindowInfo {
  bool relay = false;
  std::string device;
  std::string role;
  // The Origin header the window's page sent, empty when none.
  std::string origin;
};

}  // namespace quillmoor::server
