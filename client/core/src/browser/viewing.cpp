#include "browser/viewing.hpp"

namespace merxel {

using SteadyClock = std::chrono::steady_clock;

namespace {

std::optional<Viewing::Instant> at(const std::map<std::int64_t, Viewing::Instant>& marks,
                                   std::int64_t account_id) {
  auto it = marks.find(account_id);
  if (it == marks.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void Viewing::note_viewed(std::int64_t account_id) {
  MutexLock lock(mutex_);
  const auto now = SteadyClock::now();
  viewed_at_[account_id] = now;
  shown_at_[account_id] = now;
}

void Viewing::note_card(std::int64_t account_id) {
  MutexLock lock(mutex_);
  viewed_at_[account_id] = SteadyClock::now();
}

std::optional<Viewing::Instant> Viewing::last_viewed(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  return at(viewed_at_, account_id);
}

std::optional<Viewing::Instant> Viewing::last_shown(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  return at(shown_at_, account_id);
}

std::map<std::int64_t, Viewing::Instant> Viewing::viewed_at() const {
  MutexLock lock(mutex_);
  return viewed_at_;
}

void Viewing::set_watch_window(std::chrono::milliseconds window) {
  MutexLock lock(mutex_);
  watch_window_ = window;
}

std::chrono::milliseconds Viewing::watch_window() const {
  MutexLock lock(mutex_);
  return watch_window_;
}

bool Viewing::streamed(std::int64_t account_id) {
  auto streams = streams_.lock();
  return streams && (*streams)->contains(account_id);
}

bool Viewing::unwatched(std::int64_t account_id) {
  if (streamed(account_id)) return false;
  MutexLock lock(mutex_);
  if (parked_.contains(account_id)) return false;
  auto seen = shown_at_.find(account_id);
  return seen == shown_at_.end() || SteadyClock::now() - seen->second >= watch_window_;
}

bool Viewing::parked(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  return parked_.contains(account_id);
}

void Viewing::set_parked(std::int64_t account_id, bool parked) {
  MutexLock lock(mutex_);
  if (parked) {
    parked_.insert(account_id);
  } else {
    parked_.erase(account_id);
  }
}

void Viewing::drop_unwatched_pages() {
  kept_pages_.drop_unused_since(SteadyClock::now() - watch_window());
}

}  // namespace merxel
