// What a hub's command groups keep beside their commands: each group's own
// dependencies and state, held by the hub that dispatches them, one value per
// type. Several hubs (one per test, say) may run at once; each keeps its own,
// and nothing is shared through globals.
//
//   hub.parts().Set(std::make_shared<const FolderDeps>(std::move(deps)));
//   std::shared_ptr<const FolderDeps> deps = ctx.hub.parts().Of<const FolderDeps>();
//   hub.parts().Erase<const FolderDeps>();  // when the group's dependencies go away
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>

namespace quillmoor::server {

class HubParts {
 public:
  template <typename T>
  void Set(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    parts_[typeid(T)] = std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
  }
  template <typename T>
  void Erase() {
    std::lock_guard lk(mu_);
    parts_.erase(typeid(T));
  }
  // Null when the hub has none (not installed, or already taken away).
  template <typename T>
  std::shared_ptr<T> Of() const {
    std::lock_guard lk(mu_);
    auto it = parts_.find(typeid(T));
    if (it == parts_.end()) return nullptr;
    return std::static_pointer_cast<std::remove_const_t<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> parts_;
};

}  // namespace quillmoor::server
