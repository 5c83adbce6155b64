/*
 * Keeps two mutex-guarded maps by pane id: who views a pane, and when it was last used. Viewers
 * are held by serial, so a device with two entries is listed twice, and an Add lasts until a
 * Remove with the same pane and serial.
 */
#include "server/remote_viewers.h"

namespace quillmoor::server {

void RemoteTermViewers::Add(const std::string& pane, uint64_t serial, const std::string& device,
                            bool encrypted) {
  std::lock_guard lk(mu_);
  panes_[pane][serial] = Viewer{device, encrypted};
}

void RemoteTermViewers::Remove(const std::string& pane, uint64_t serial) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  it->second.erase(serial);
  // Drops the pane with its last viewer, so no empty entries pile up.
  if (it->second.empty()) panes_.erase(it);
}

std::vector<std::string> RemoteTermViewers::Devices(const std::string& pane) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  auto it = panes_.find(pane);
  if (it == panes_.end()) return out;
  for (const auto& [serial, v] : it->second) out.push_back(v.device);
  return out;
}

bool RemoteTermViewers::Insecure(const std::string& pane) const {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return false;
  for (const auto& [serial, v] : it->second) {
    if (!v.encrypted) return true;
  }
  return false;
}

void PaneUse::Mark(const std::string& pane, Time at) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = at_.emplace(pane, at);
  // The latest time wins: after marks at 10 and then 7, 10 stays.
  if (!fresh && it->second < at) it->second = at;
}

bool PaneUse::Since(const std::string& pane, Time t) {
  std::lock_guard lk(mu_);
  auto it = at_.find(pane);
  if (it == at_.end()) return false;
  // An older mark is erased, so a later call with an earlier t also answers false. A mark equal to
  // t counts.
  if (it->second < t) {
    at_.erase(it);
    return false;
  }
  return true;
}

void PaneUse::Forget(const std::string& pane) {
  std::lock_guard lk(mu_);
  at_.erase(pane);
}

}  // namespace quillmoor::server
