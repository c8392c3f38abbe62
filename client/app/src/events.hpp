#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "event_catalogue.hpp"

namespace merxel {

// Native events for the page, each an entry of the event catalogue (event_catalogue.hpp),
// fanned out to every front door that listens (the window, each serve-mode /events socket) as
// its name and JSON, and to whoever listens for that one event as its typed payload. Emitting
// never blocks on a listener's transport; listeners queue the event onto their own loop, and
// must not call back into the bus. Delivery is best effort: a listener that fails is logged and
// the others still hear of it, so a failed delivery never undoes what the event reports (a
// stop) or ends what sends it (a stream, the health rounds). Once `unsubscribe` has returned,
// the listener is not running and never runs again, so it may hold on to things that die right
// after (an event loop, a socket's queue).
class EventBus {
 public:
  using Listener = std::function<void(const std::string& name, const Json& payload)>;

  // Every event, as the page receives it.
  int subscribe(Listener listener);
  // One event `E`, as its payload.
  template <typename E>
  int subscribe_to(std::function<void(const typename E::Payload&)> listener) {
    return add(E::kName, [l = std::move(listener)](const void* payload) {
      l(*static_cast<const typename E::Payload*>(payload));
    });
  }
  void unsubscribe(int id);

  template <typename E>
  void emit(const typename E::Payload& payload) {
    deliver(E::kName, event::name_for<E>(payload), E::to_json(payload), &payload);
  }

 private:
  using TypedListener = std::function<void(const void* payload)>;
  int add(std::string_view event, TypedListener listener);
  void deliver(std::string_view event, const std::string& name, const Json& json,
               const void* payload);

  SharedMutex mutex_;
  int next_id_ MX_GUARDED_BY(mutex_) = 1;
  std::map<int, Listener> listeners_ MX_GUARDED_BY(mutex_);
  std::map<int, std::pair<std::string, TypedListener>> typed_ MX_GUARDED_BY(mutex_);
};

// Undelivered events one receiver may hold: a few pictures of every account at once.
inline constexpr std::size_t kEventQueueBytes = 16 << 20;

// What one receiver (a serve-mode socket, the window) has yet to deliver, filled from any
// thread. A frame keeps one slot per event name: a newer frame replaces one not yet delivered
// (and queues behind what came before it), so a slow receiver skips pictures but never slows
// the stream. Other
// events are kept in order and never dropped. The bytes held are bounded: a receiver that falls
// further behind overflows, loses everything queued and must be cut off (the page reconnects)
// rather than be served a gap in silence.
class EventQueue {
 public:
  explicit EventQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Queues `text` (the event as the receiver delivers it). True when the receiver must be
  // woken: the queue was empty, or it has just overflowed.
  bool push(std::string_view name, std::string text);
  // The next text to deliver; nothing when the queue is empty or has overflowed.
  std::optional<std::string> pop();
  bool overflowed() const;
  std::size_t bytes() const;
  // Takes events again after an overflow, for a receiver that starts afresh.
  void restart();

 private:
  struct Item {
    std::string name;  // frames: the slot's name, their text is in `frames_`
    std::string text;
    bool frame = false;
  };

  mutable Mutex mutex_;
  const std::size_t max_bytes_;
  std::size_t bytes_ MX_GUARDED_BY(mutex_) = 0;
  bool overflowed_ MX_GUARDED_BY(mutex_) = false;
  std::deque<Item> items_ MX_GUARDED_BY(mutex_);
  std::map<std::string, std::string, std::less<>> frames_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
