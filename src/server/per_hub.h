// What a window server's commands need, kept per control hub. Commands are
// registered for the whole process, while several servers (one per test)
// may run at once: each handler looks up its own server's part by the hub it
// was called from.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace quillmoor::server {

class ControlHub;

template <typename T>
class PerHub {
 public:
  void Set(const ControlHub& hub, std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    table_[&hub] = std::move(value);
  }
  void Erase(const ControlHub& hub) {
    std::lock_guard lk(mu_);
    table_.erase(&hub);
  }
  // Null when the hub has none (not installed, or already taken away).
  std::shared_ptr<T> Of(const ControlHub& hub) const {
    std::lock_guard lk(mu_);
    auto it = table_.find(&hub);
    return it == table_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<const ControlHub*, std::shared_ptr<T>> table_;
};

// The process's one table of T per hub, made on first use and never
// destroyed, so that a command still running at exit finds it. There is one
// table per type: each group of commands keeps its part in a type of its own.
template <typename T>
PerHub<T>& HubTable() {
  static auto* table = new PerHub<T>();
  return *table;
}

}  // namespace quillmoor::server
