#include "events.hpp"

#include "event_catalogue.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

namespace merxel {

int EventBus::subscribe(Listener listener) {
  WriterLock lock(mutex_);
  int id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

int EventBus::add(std::string_view event, TypedListener listener) {
  WriterLock lock(mutex_);
  int id = next_id_++;
  typed_.emplace(id, std::pair{std::string(event), std::move(listener)});
  return id;
}

void EventBus::unsubscribe(int id) {
  WriterLock lock(mutex_);
  listeners_.erase(id);
  typed_.erase(id);
}

void EventBus::deliver(std::string_view event, const std::string& name, const Json& json,
                       const void* payload) {
  auto quietly = [&](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      spdlog::warn("event {} not delivered: {}", name, e.what());
    }
  };
  // Held across the calls, so an unsubscribe waits for a call already under way.
  ReaderLock lock(mutex_);
  for (const auto& [id, l] : listeners_) quietly([&] { l(name, json); });
  for (const auto& [id, typed] : typed_) {
    if (typed.first == event) quietly([&] { typed.second(payload); });
  }
}

bool EventQueue::push(std::string_view name, std::string text) {
  MutexLock lock(mutex_);
  // After an overflow, events are dropped without a further wake-up until `restart`.
  if (overflowed_) return false;
  const bool was_empty = items_.empty();
  const bool frame = is_frame_event(name);
  if (frame) {
    if (auto slot = frames_.find(name); slot != frames_.end()) {
      // The newer picture takes the newest place, so it never overtakes an event emitted
      // before it (a stream's error, say).
      auto stale = std::find_if(items_.rbegin(), items_.rend(),
                                [&](const Item& i) { return i.frame && i.name == name; });
      // The base of a reverse iterator lies one past its element, so stepping on first yields the
      // stale item itself.
      items_.erase(std::next(stale).base());
      // With 100 bytes held, a 50-byte picture replacing a 40-byte one leaves 110.
      bytes_ = bytes_ - slot->second.size() + text.size();
      slot->second = std::move(text);
    } else {
      bytes_ += text.size();
      frames_.emplace(std::string(name), std::move(text));
    }
    items_.push_back(Item{.name = std::string(name), .frame = true});
  } else {
    bytes_ += text.size();
    items_.push_back(Item{.name = std::string(name), .text = std::move(text)});
  }
  // Holding exactly the limit is still allowed.
  if (bytes_ > max_bytes_) {
    overflowed_ = true;
    items_.clear();
    frames_.clear();
    bytes_ = 0;
    return true;
  }
  return was_empty;
}

std::optional<std::string> EventQueue::pop() {
  MutexLock lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  if (item.frame) {
    auto slot = frames_.find(item.name);
    item.text = std::move(slot->second);
    frames_.erase(slot);
  }
  bytes_ -= item.text.size();
  return std::move(item.text);
}

bool EventQueue::overflowed() const {
  MutexLock lock(mutex_);
  return overflowed_;
}

void EventQueue::restart() {
  MutexLock lock(mutex_);
  overflowed_ = false;
}

std::size_t EventQueue::bytes() const {
  MutexLock lock(mutex_);
  return bytes_;
}

}  // namespace merxel
