#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace merxel {

// What a profile's browser costs right now: memory summed over every process of the profile
// (this user's only), and the CPU time those processes have used.
struct ProfileCost {
  std::uint32_t processes = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t pss_bytes = 0;
  double cpu_seconds = 0;
  // How long the browser's main process has run, in seconds.
  double age_seconds = 0;
};

// What the processes cost together; nothing when none of them is left. `main_pid` is the
// browser's main process, whose age is the browser's.
std::optional<ProfileCost> processes_cost(const std::vector<std::uint32_t>& pids,
                                          std::uint32_t main_pid);

// The CPU share of each environment over the interval since its previous reading: CPU seconds
// used divided by wall seconds passed (1.0 = one core busy). The first reading of a browser —
// or of a new one under the same key — covers the time since that browser started.
class CpuMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Nothing when no time has passed to divide by.
  std::optional<double> share(std::int64_t key, std::uint32_t main_pid, const ProfileCost& cost,
                              TimePoint now);
  void forget(std::int64_t key);

 private:
  struct Reading {
    std::uint32_t main_pid = 0;
    double cpu_seconds = 0;
    TimePoint at;
  };
  std::mutex mutex_;
  std::map<std::int64_t, Reading> readings_;
};

}  // namespace merxel
