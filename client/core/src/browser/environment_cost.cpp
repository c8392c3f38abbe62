#include "browser/environment_cost.hpp"

#include <algorithm>

#include "os/process_usage.hpp"

namespace merxel {

std::optional<ProfileCost> processes_cost(const std::vector<std::uint32_t>& pids,
                                          std::uint32_t main_pid) {
  ProfileCost cost;
  for (auto pid : pids) {
    // A process that ends between the scan and the read costs nothing any more.
    auto memory = process_memory(pid);
    auto times = process_times(pid);
    if (!memory || !times) continue;
    ++cost.processes;
    cost.rss_bytes += memory->rss_bytes;
    cost.pss_bytes += memory->pss_bytes;
    cost.cpu_seconds += times->cpu_seconds;
    if (pid == main_pid) cost.age_seconds = times->age_seconds;
  }
  if (cost.processes == 0) return std::nullopt;
  return cost;
}

std::optional<double> CpuMeter::share(std::int64_t key, std::uint32_t main_pid,
                                      const ProfileCost& cost, TimePoint now) {
  std::lock_guard lock(mutex_);
  auto it = readings_.find(key);
  const Reading current{main_pid, cost.cpu_seconds, now};
  std::optional<double> answer;
  if (it != readings_.end() && it->second.main_pid == main_pid) {
    const double wall = std::chrono::duration<double>(now - it->second.at).count();
    // Processes that ended since (a closed tab's renderer) take their time with them: the sum
    // can shrink, which is no negative use.
    if (wall > 0) answer = std::max(0.0, cost.cpu_seconds - it->second.cpu_seconds) / wall;
  } else if (cost.age_seconds > 0) {
    answer = cost.cpu_seconds / cost.age_seconds;
  }
  readings_.insert_or_assign(key, current);
  return answer;
}

void CpuMeter::forget(std::int64_t key) {
  std::lock_guard lock(mutex_);
  readings_.erase(key);
}

}  // namespace merxel
