/*
 * Periodically parks environments that nobody watches. The watch task sleeps, runs one round and
 * logs a failed one before sleeping again; the supervisor picks what to park, asking `is_streamed`
 * about accounts.
 */
#include "parking.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_state.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> park_periodically(AppState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Set anew after each round, so the period counts from the end of the last one and the rounds
    // of this watch never overlap.
    timer.expires_after(kParkingPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    // One environment that cannot be parked must not end the watch for the others.
    try {
      co_await park_unwatched(state);
    } catch (const std::exception& e) {
      spdlog::error("parking failed: {}", e.what());
    }
  }
}

}  // namespace

bool is_streamed(AppState& state, std::int64_t account_id) {
  auto streams = state.streams.lock();
  // When the lock yields nothing, the answer is false, as for an account without a stream.
  return streams && (*streams)->contains(account_id);
}

asio::awaitable<void> park_unwatched(AppState& state) {
  const auto parked = co_await state.environments.park_unwatched(
      [&state](std::int64_t account_id) { return is_streamed(state, account_id); });
  for (const auto id : parked) spdlog::debug("environment of account {} parked", id);
}

void start_parking_watch(AppState& state) {
  state.tasks.spawn("parking watch", park_periodically(state));
}

}  // namespace merxel
