// Two small registers of what paired devices do with a pane: which devices
// have its terminal open through the relay (and whether any of those runs
// without end-to-end sealing), for the pane's header; and when a device last
// used the pane through the relay, so that the push timing does not tell a
// phone about a pane its user works in from that phone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quillmoor::server {

class RemoteTermViewers {
 public:
  void Add(const std::string& pane, uint64_t serial, const std::string& device, bool encrypted);
  void Remove(const std::string& pane, uint64_t serial);
  // One device id per socket; empty when none.
  std::vector<std::string> Devices(const std::string& pane) const;
  // Whether one of the pane's sockets is not sealed end to end.
  bool Insecure(const std::string& pane) const;

 private:
  struct Viewer {
    std::string device;
    bool encrypted = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::map<uint64_t, Viewer>> panes_;
};

class PaneUse {
 public:
  using Time = base::Clock::WallTime;
  // Keeps the later of the stored and the given time.
  void Mark(const std::string& pane, Time at);
  // Whether the pane was used at or after t; an older mark goes on the way.
  bool Since(const std::string& pane, Time t);
  void Forget(const std::string& pane);

 private:
  std::mutex mu_;
  std::map<std::string, Time> at_;
};

}  // namespace quillmoor::server
