#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

#include "common/json.hpp"

namespace merxel {

// Native events for the page: a name and a JSON payload, fanned out to every front door
// that listens (the window, each serve-mode /events socket). Emitting never blocks on a
// listener's transport; listeners queue the event onto their own loop, and must not call back
// into the bus. Once `unsubscribe` has returned, the listener is not running and never runs
// again, so it may hold on to things that die right after (an event loop, a socket's queue).
class EventBus {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;

  int subscribe(Listener listener);
  void unsubscribe(int id);
  void emit(const std::string& name, const Json& payload);

 private:
  std::shared_mutex mutex_;
  int next_id_ = 1;
  std::map<int, Listener> listeners_;
};

}  // namespace merxel
