#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace merxel {

struct AppState;

// How often the budget is checked besides after each start.
inline constexpr std::chrono::seconds kBudgetPeriod{30};

// With the "memory_budget_mib" setting above 0: while the running environments' summed PSS is
// above it, stops the headless one whose picture was asked for longest ago (never one that is
// streamed or was looked at just now, never a headed window) and tells the page why with an
// "mx-environment" event whose reason is "memory_budget".
boost::asio::awaitable<void> check_memory_budget(AppState& state);

// Runs a check in the application's tasks without waiting for it. Checks never overlap: one asked
// for while another runs is run once more after it.
void request_budget_check(AppState& state);

// Checks every kBudgetPeriod until the application's tasks stop.
void start_budget_watch(AppState& state);

}  // namespace merxel
