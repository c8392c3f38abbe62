#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace merxel {

// A few threads kept for calls that block (an HTTP request, the keychain), so they never hold
// a thread of the caller's runtime. Lives until the process ends.
boost::asio::thread_pool& blocking_pool();

namespace blocking_detail {
// Calls of `run_blocking` that have not yet let go of their caller's runtime.
void started();
void returned();
}  // namespace blocking_detail

// Waits, at most `bound`, until every call `run_blocking` began has handed its result back and
// let go of its caller's runtime; false when some still have not. A runtime is destroyed only
// after this: a pool thread handing a result back is still signalling the runtime's threads
// after the caller has already resumed and ended.
bool blocking_calls_returned(std::chrono::milliseconds bound);

// Set once the caller of `run_blocking` has been asked to end; a call that can stop early
// looks at it where it waits.
using StopFlag = std::atomic<bool>;

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// A `fn` that takes a `const StopFlag&` is told when the caller is cancelled, so that it can cut
// its wait short; any other runs to its end. Not a coroutine itself: callers hand in lambdas
// with captures, which g++ 12 mangles inside coroutine bodies.
template <typename Fn>
auto run_blocking(Fn fn) {
  constexpr bool stoppable = std::is_invocable_v<Fn&, const StopFlag&>;
  using R = std::conditional_t<stoppable, std::invoke_result<Fn&, const StopFlag&>,
                               std::invoke_result<Fn&>>::type;
  auto initiation = [fn = std::move(fn)](auto handler) mutable {
    auto stop = std::make_shared<StopFlag>(false);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if constexpr (stoppable) {
      // Emitted on the caller's executor, where the slot is cleared again before it resumes.
      if (slot.is_connected()) {
        slot.assign([stop](boost::asio::cancellation_type) { stop->store(true); });
      }
    }
    // Keeps the caller's runtime from finishing while the call is out. Held so that it, with
    // the executor (and strand) it names, is gone before the call counts as returned.
    std::optional work{boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))};
    blocking_detail::started();
    boost::asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                        work = std::move(work), stop, slot]() mutable {
      {
        Fn call = std::move(fn);  // what it holds goes before the runtime may
        R result = [&] {
          if constexpr (stoppable) {
            return call(std::as_const(*stop));
          } else {
            (void)stop;
            return call();
          }
        }();
        auto back = work->get_executor();
        boost::asio::post(
            back, [handler = std::move(handler), result = std::move(result), slot]() mutable {
              if constexpr (stoppable) {
                if (slot.is_connected()) slot.clear();
              } else {
                (void)slot;
              }
              std::move(handler)(std::move(result));
            });
      }
      work.reset();
      blocking_detail::returned();
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace merxel
