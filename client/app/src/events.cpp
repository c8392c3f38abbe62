#include "events.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace merxel {

int EventBus::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  int id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void EventBus::unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventBus::emit(const std::string& name, const Json& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, l] : listeners_) targets.push_back(l);
  }
  for (const auto& l : targets) l(name, payload);
}

}  // namespace merxel
