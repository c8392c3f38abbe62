#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace merxel {

// A few threads kept for calls that block (an HTTP request, the keychain), so they never hold
// a thread of the caller's runtime. Lives until the process ends.
boost::asio::thread_pool& blocking_pool();

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result.
// Not a coroutine itself: callers hand in lambdas with captures, which g++ 12 mangles inside
// coroutine bodies.
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto initiation = [fn = std::move(fn)](auto handler) mutable {
    // Keeps the caller's runtime from finishing while the call is out.
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler),
                                        work = std::move(work)]() mutable {
      R result = fn();
      auto back = work.get_executor();
      boost::asio::post(back, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace merxel
