// The terminal stream's view of a benchmark's own panes: sessions put in by
// name before any socket opens, none ever restarted.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/terminal.h"
#include "session/session.h"

namespace bench {

class BenchPanes : public quillmoor::server::TermPanes {
 public:
  void Put(const std::string& id, std::shared_ptr<quillmoor::session::Session> s) {
    std::lock_guard lk(mu_);
    panes_[id] = std::move(s);
  }
  Found PaneSession(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = panes_.find(id);
    if (it == panes_.end()) return {};
    return {true, false, it->second};
  }
  void ResizePaneTerminal(const std::string&, int, int) override {}
  // No pane restarts, so no socket ever waits for a next session.
  void WatchTerminals(std::function<void(const std::string&)>) override {}

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<quillmoor::session::Session>> panes_;
};

}  // namespace bench
