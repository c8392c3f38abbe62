#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace merxel {

// A mutex for coroutines: a waiting coroutine is suspended, not its thread, so it may be held
// across a launch or a network call. Waiters are served in the order they came. Whoever holds
// it must bound every step taken under it; the mutex itself has no time-out.
class AsyncMutex {
 public:
  // Held until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Resumes on the calling coroutine's executor once the mutex is this caller's.
  boost::asio::awaitable<Guard> lock();

  // A suspended waiter, resumed by the holder that unlocks.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };

 private:
  void unlock();
  // Takes the mutex at once when it is free; otherwise queues the waiter. True when taken.
  bool acquire_or_queue(std::unique_ptr<Waiter>& waiter);

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace merxel
