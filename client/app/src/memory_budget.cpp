#include "memory_budget.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "event_catalogue.hpp"
#include "parking.hpp"
#include "store/user_settings.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

std::uint64_t budget_bytes(AppState& state) {
  auto store = state.store.lock();
  // Zero stands for no budget: an unavailable store, an unreadable setting and a value of 0 or
  // less all skip the check.
  if (!store) return 0;
  auto mib = read_setting(**store, "memory_budget_mib");
  if (!mib || *mib <= 0) return 0;
  return static_cast<std::uint64_t>(*mib) * kMiB;
}

asio::awaitable<void> run_requested_checks(AppState& state) {
  for (;;) {
    const int served = state.budget_requests.load();
    // A check that fails still releases the requests it served: the next one must run.
    try {
      co_await check_memory_budget(state);
    } catch (const std::exception& e) {
      spdlog::error("memory budget check failed: {}", e.what());
    }
    // If 1 request was served and 2 came in meanwhile, the count was 3 and drops to 2, so one more
    // pass serves both. Equal numbers mean the count is now 0 and the next request starts a new
    // runner.
    if (state.budget_requests.fetch_sub(served) == served) co_return;
  }
}

asio::awaitable<void> watch(AppState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kBudgetPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    request_budget_check(state);
  }
}

}  // namespace

asio::awaitable<void> check_memory_budget(AppState& state) {
  const auto budget = budget_bytes(state);
  if (budget == 0) co_return;
  // A streamed page is watched however long ago it was first asked for.
  const auto stopped = co_await state.environments.enforce_memory_budget(
      budget, [&state](std::int64_t account_id) { return is_streamed(state, account_id); });
  for (const auto& stop : stopped) {
    spdlog::info("environment of account {} stopped: memory budget", stop.account_id);
    state.events.emit<event::Environment>({.account_id = stop.account_id, .budget = stop});
  }
}

void request_budget_check(AppState& state) {
  // A count above zero means a runner is active and will see this request when it subtracts.
  if (state.budget_requests.fetch_add(1) > 0) return;
  state.tasks.spawn("memory budget check", run_requested_checks(state));
}

void start_budget_watch(AppState& state) {
  state.tasks.spawn("memory budget watch", watch(state));
}

}  // namespace merxel
