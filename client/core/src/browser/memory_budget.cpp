/*
 * Holds the summed memory of the running browser environments to a budget read from the settings
 * store. A request, from the periodic watch or another caller, raises a counter; the one that
 * finds it at zero spawns a runner, which repeats checks until the counter is back at zero. A
 * check reads the budget, then measures, plans and stops in rounds, so each plan rests on a new
 * measurement. Calling the check or the enforcement directly bypasses that counter.
 */
#include "browser/memory_budget.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "browser/environment_supervisor.hpp"
#include "common/task_group.hpp"
#include "store/sqlite_store.hpp"
#include "store/user_settings.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Zero means no limit: a store that cannot be locked, a setting that cannot be read and a value of
// zero or less all give it. A setting of 512 gives 512 * 1,048,576 = 536,870,912 bytes.
std::uint64_t budget_bytes(Poisonable<SqliteStore>& store) {
  auto locked = store.lock();
  if (!locked) return 0;
  auto mib = read_setting(**locked, "memory_budget_mib");
  if (!mib || *mib <= 0) return 0;
  return static_cast<std::uint64_t>(*mib) * kMiB;
}

}  // namespace

MemoryBudget::MemoryBudget(Poisonable<SqliteStore>& store, EnvironmentSupervisor& environments,
                           TaskGroup& tasks, Told stopped)
    : store_(store), environments_(environments), tasks_(tasks), stopped_(std::move(stopped)) {}

asio::awaitable<void> MemoryBudget::check() {
  const auto budget = budget_bytes(store_);
  if (budget == 0) co_return;
  for (const auto& stop : co_await enforce(budget)) {
    spdlog::info("environment of account {} stopped: memory budget", stop.account_id);
    if (stopped_) stopped_(stop);
  }
}

asio::awaitable<std::vector<BudgetStop>> MemoryBudget::enforce(std::uint64_t budget_bytes) {
  std::vector<BudgetStop> stopped;
  if (budget_bytes == 0) co_return stopped;
  Viewing& viewing = environments_.viewing();
  std::set<std::int64_t> tried;
  for (;;) {
    // Measured anew each round, because the stops of the previous plan changed the sum. A failed
    // measurement ends the loop, and the stops already made are still returned.
    auto running = co_await environments_.usage();
    if (!running) break;
    std::vector<BudgetEntry> entries;
    BudgetViews views;
    for (const auto& one : *running) {
      entries.push_back(
          {.account_id = one.account_id, .headless = one.headless, .pss_bytes = one.pss_bytes});
      // A streamed page is watched however long ago it was first asked for; one whose dialog
      // waits for the person is never stopped under them.
      if (viewing.streamed(one.account_id) || environments_.dialogs().any_waiting(one.account_id)) {
        views.watched.insert(one.account_id);
      }
    }
    views.viewed_at = viewing.viewed_at();
    views.watch_window = viewing.watch_window();
    views.now = std::chrono::steady_clock::now();
    const auto plan = choose_budget_stops(entries, views, budget_bytes, tried);
    if (plan.empty()) {
      std::uint64_t total = 0;
      for (const auto& one : entries) total += one.pss_bytes;
      if (total > budget_bytes) {
        spdlog::info("memory budget exceeded, but every environment is watched or headed");
      }
      break;
    }
    for (const auto& stop : plan) {
      // Entered before the attempt, so an account whose stop is refused counts as tried in the
      // next plan too.
      tried.insert(stop.account_id);
      auto at = views.viewed_at.find(stop.account_id);
      // The viewing time this plan was based on, empty when none is recorded; it lets the stop
      // notice a look that came after the plan.
      const auto seen_at = at == views.viewed_at.end() ? std::nullopt : std::optional(at->second);
      // One that someone looked at meanwhile stays, and the plan made without it is measured
      // again.
      if (!co_await environments_.stop_unwatched(stop.account_id, seen_at)) break;
      stopped.push_back(stop);
    }
  }
  co_return stopped;
}

asio::awaitable<void> MemoryBudget::run_requested_checks() {
  for (;;) {
    const int served = requests_.load();
    // A check that fails still releases the requests it served: the next one must run.
    try {
      co_await check();
    } catch (const std::exception& e) {
      spdlog::error("memory budget check failed: {}", e.what());
    }
    // Takes off only the requests counted before the check began. With served = 1 and two more
    // arriving meanwhile, the counter goes from 3 to 2, the old value 3 differs from 1, and one
    // further check serves both.
    if (requests_.fetch_sub(served) == served) co_return;
  }
}

void MemoryBudget::request_check() {
  // A count above zero means a runner is active and will see this request when it subtracts, so
  // spawning here would make two checks overlap.
  if (requests_.fetch_add(1) > 0) return;
  tasks_.spawn("memory budget check", run_requested_checks());
}

asio::awaitable<void> MemoryBudget::watch() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kBudgetPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    request_check();
  }
}

void MemoryBudget::start_watch() {
  tasks_.spawn("memory budget watch", watch());
}

}  // namespace merxel
