#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/environment_cost.hpp"
#include "common/poison.hpp"

namespace merxel {

class EnvironmentSupervisor;
class SqliteStore;
class TaskGroup;

// How often the budget is checked besides after each start.
inline constexpr std::chrono::seconds kBudgetPeriod{30};

// With the "memory_budget_mib" setting above 0: while the running environments' summed PSS is
// above it, stops the headless one whose picture was asked for longest ago (never one that is
// streamed or was looked at just now, never a headed window; see `choose_budget_stops`) and
// tells `stopped` of it. A stopped one starts again on the page it showed. Checks run in
// `tasks` and never overlap: one asked for while another runs is run once more after it.
class MemoryBudget {
 public:
  // Told of each environment stopped, on a thread of the runtime; must not block.
  using Told = std::function<void(const BudgetStop& stop)>;

  MemoryBudget(Poisonable<SqliteStore>& store, EnvironmentSupervisor& environments,
               TaskGroup& tasks, Told stopped);

  // One check now.
  boost::asio::awaitable<void> check();
  // While the summed PSS is above `budget_bytes`, stops what the choice picks. What was
  // stopped.
  boost::asio::awaitable<std::vector<BudgetStop>> enforce(std::uint64_t budget_bytes);
  // Runs a check in the tasks without waiting for it.
  void request_check();
  // Checks every kBudgetPeriod until the tasks stop.
  void start_watch();

 private:
  boost::asio::awaitable<void> run_requested_checks();
  boost::asio::awaitable<void> watch();

  Poisonable<SqliteStore>& store_;
  EnvironmentSupervisor& environments_;
  TaskGroup& tasks_;
  Told stopped_;
  // Checks asked for and not yet run; one runs at a time.
  std::atomic<int> requests_{0};
};

}  // namespace merxel
