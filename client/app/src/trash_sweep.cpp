#include "trash_sweep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app_state.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> sweep_periodically(AppState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await state.trash.sweep();
    timer.expires_after(kTrashSweepPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

void start_trash_sweep(AppState& state) {
  state.tasks.spawn("trash sweep", sweep_periodically(state));
}

}  // namespace merxel
