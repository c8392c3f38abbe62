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

}  // namespace merxel
