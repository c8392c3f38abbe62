/*
 * Suspends a coroutine on a timer bound to its own executor.
 */
#include "common/pause.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace merxel {

namespace asio = boost::asio;

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple returns the error as a value, dropped here, so an aborted wait does not throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace merxel
