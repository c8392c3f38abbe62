#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace merxel {

using SystemTime = std::chrono::system_clock::time_point;

// Tests fix the clock; everything else reads the system clock.
using Clock = std::function<SystemTime()>;
SystemTime system_now();

// Local wall-clock time formatted with strftime codes, e.g. "%Y-%m-%d %H:%M:%S".
std::string format_local(SystemTime t, const char* format);

// The store's timestamp: local wall-clock "%Y-%m-%d %H:%M:%S".
std::string now(SystemTime t = system_now());

using SteadyTime = std::chrono::steady_clock::time_point;

// Whole milliseconds from `from` to `to`, for logs of how long a step took.
long long elapsed_ms(SteadyTime from, SteadyTime to = std::chrono::steady_clock::now());

}  // namespace merxel
