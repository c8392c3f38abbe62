#include "common/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace merxel {

namespace asio = boost::asio;

namespace {

template <typename Handler>
struct HandlerWaiter final : AsyncMutex::Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
  // Posted, never called in place: the holder that unlocks must not run the next holder's
  // code on its own stack (and possibly under its own locks).
  void resume() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

}  // namespace

AsyncMutex::Guard::~Guard() {
  if (owner_) owner_->unlock();
}

bool AsyncMutex::acquire_or_queue(std::unique_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return true;
  }
  waiters_.push_back(std::move(waiter));
  return false;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_ptr<Waiter> waiter =
            std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        if (acquire_or_queue(waiter)) waiter->resume();
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Handed straight to the next waiter: it stays locked, so no newcomer can overtake.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->resume();
}

}  // namespace merxel
