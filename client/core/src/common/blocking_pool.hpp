#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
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

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Not a coroutine itself: callers hand in lambdas with captures, which g++ 12 mangles inside
// coroutine bodies.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto initiation = [fn = std::move(fn)](auto handler) mutable {
    // Keeps the caller's runtime from finishing while the call is out. Held so that it, with
    // the executor (and strand) it names, is gone before the call counts as returned.
    std::optional work{boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))};
    blocking_detail::started();
    boost::asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                        work = std::move(work)]() mutable {
      {
        Fn call = std::move(fn);  // what it holds goes before the runtime may
        R result = call();
        auto back = work->get_executor();
        boost::asio::post(back,
                          [handler = std::move(handler), result = std::move(result)]() mutable {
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
