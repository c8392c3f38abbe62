#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace merxel {

struct AppState;

// How often environments nobody watches are looked for.
inline constexpr std::chrono::seconds kParkingPeriod{5};

// Whether a screencast of the account's page runs now.
bool is_streamed(AppState& state, std::int64_t account_id);

// Parks every headless environment nobody watches (see EnvironmentSupervisor::park_unwatched).
boost::asio::awaitable<void> park_unwatched(AppState& state);

// Parks every kParkingPeriod until the application's tasks stop.
void start_parking_watch(AppState& state);

}  // namespace merxel
