// Managed state by type: placed before the event loop starts, read-only after.
//
//   registry.emplace<AppState>(...);         // false when an AppState is already placed
//   registry.freeze();                       // the shell does this when it is built
//   AppState* s = registry.get<AppState>();  // nullptr when never placed
//
// A state lives as long as the registry (the shell keeps it for the process's
// life). Lookups after freeze() may run on any thread at once: nothing changes
// the table any more. Each state guards its own changing fields.
#pragma once

#include <atomic>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vorn::shell {

class StateRegistry {
 public:
  // Places an already built state. Refused (false) after freeze() or when a
  // state of that type is already placed; the state is then dropped.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    if (frozen_.load(std::memory_order_acquire) || !state) return false;
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)));
    if (!inserted) return false;
    it->second = std::static_pointer_cast<void>(std::move(state));
    return true;
  }
  // Builds the state in place (states with mutexes are neither copyable nor movable).
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    if (frozen_.load(std::memory_order_acquire) || contains<T>()) return false;
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  template <class T>
  T* get() const noexcept {
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  bool contains() const noexcept {
    return states_.contains(std::type_index(typeid(T)));
  }

  void freeze() noexcept { frozen_.store(true, std::memory_order_release); }
  bool frozen() const noexcept { return frozen_.load(std::memory_order_acquire); }
  std::size_t size() const noexcept { return states_.size(); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::atomic<bool> frozen_{false};
};

}  // namespace vorn::shell
