// The framework's registry of shared state objects, looked up by type. Set-up registers each object
// once; commands receive them as injected arguments. Thread-safe; objects live until the process ends.
#pragma once
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace platform {

class StateRegistry {
 public:
  // Registers `value` under its type. False (and nothing changes) when that type is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(m_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The object registered under T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(m_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace platform
