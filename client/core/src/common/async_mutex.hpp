#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace merxel {

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking its thread,
// so it may be held across a network call. Waiters get it in the order they asked; each
// resumes on its own executor.
class AsyncMutex {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_) owner_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;

  // Held until the returned lock is destroyed.
  boost::asio::awaitable<Lock> lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  // Each resumes one waiting coroutine on its executor.
  std::deque<std::function<void()>> waiters_;
};

}  // namespace merxel
