#include "events.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace merxel {

int EventBus::subscribe(Listener listener) {
  std::unique_lock lock(mutex_);
  int id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void EventBus::unsubscribe(int id) {
  std::unique_lock lock(mutex_);
  listeners_.erase(id);
}

void EventBus::emit(const std::string& name, const Json& payload) {
  // Held across the calls, so an unsubscribe waits for a call already under way.
  std::shared_lock lock(mutex_);
  for (const auto& [id, l] : listeners_) l(name, payload);
}

}  // namespace merxel
