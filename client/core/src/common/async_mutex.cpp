#include "common/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace merxel {

namespace asio = boost::asio;

namespace {

// Not a coroutine: g++ 12 mangles lambdas with captures inside coroutine bodies.
asio::awaitable<void> acquire(std::mutex& mutex, bool& held,
                              std::deque<std::function<void()>>& waiters) {
  auto initiation = [&mutex, &held, &waiters](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto resume = [h] {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h] { std::move (*h)(); });
    };
    std::unique_lock guard(mutex);
    if (held) {
      waiters.emplace_back(std::move(resume));
      return;
    }
    held = true;
    guard.unlock();
    resume();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                       asio::use_awaitable);
}

}  // namespace

asio::awaitable<AsyncMutex::Lock> AsyncMutex::lock() {
  co_await acquire(mutex_, held_, waiters_);
  co_return Lock(this);
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Handed over directly: the mutex stays held for the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace merxel
