#include "browser/environment_cost.hpp"

#include <algorithm>

#include "account/account.hpp"
#include "browser/ownership.hpp"
#include "browser/process_control.hpp"
#include "os/process_usage.hpp"

namespace merxel {

namespace {

std::optional<std::chrono::steady_clock::time_point> view_time(const BudgetViews& views,
                                                               std::int64_t account_id) {
  auto it = views.viewed_at.find(account_id);
  if (it == views.viewed_at.end()) return std::nullopt;
  return it->second;
}

// The running environment whose picture was asked for last; the first of equals.
std::optional<std::int64_t> last_viewed(const std::vector<BudgetEntry>& running,
                                        const BudgetViews& views) {
  std::optional<std::int64_t> last;
  std::optional<std::chrono::steady_clock::time_point> last_at;
  for (const auto& one : running) {
    const auto at = view_time(views, one.account_id);
    if (at && (!last_at || *at > *last_at)) {
      last = one.account_id;
      last_at = at;
    }
  }
  return last;
}

}  // namespace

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

boost::asio::awaitable<std::vector<RunningBrowser>> running_browsers(
    const std::vector<Account>& accounts) {
  std::vector<RunningBrowser> running;
  std::optional<std::vector<ProcessLine>> processes;  // scanned once, when first needed
  for (const auto& account : accounts) {
    if (!account.debug_port || !account.profile_path || account.profile_path->empty()) continue;
    const std::string& profile = *account.profile_path;
    if (!co_await is_our_browser(profile, *account.debug_port)) continue;
    if (!processes) processes = user_processes();
    const auto lines = processes_of_profile(*processes, profile);
    const auto pid = main_process(lines);
    if (!pid) continue;
    std::vector<std::uint32_t> pids;
    bool headless = false;
    for (const auto& line : lines) {
      pids.push_back(line.pid);
      if (line.pid == *pid) headless = has_switch(line.cmdline, "--headless");
    }
    const auto cost = processes_cost(pids, *pid);
    if (!cost) continue;
    running.push_back(
        RunningBrowser{.account_id = account.id, .pid = *pid, .headless = headless, .cost = *cost});
  }
  co_return running;
}

std::optional<double> CpuMeter::share(std::int64_t key, std::uint32_t main_pid,
                                      const ProfileCost& cost, TimePoint now) {
  MutexLock lock(mutex_);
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
  MutexLock lock(mutex_);
  readings_.erase(key);
}

std::vector<BudgetStop> choose_budget_stops(const std::vector<BudgetEntry>& running,
                                            const BudgetViews& views, std::uint64_t budget_bytes,
                                            const std::set<std::int64_t>& spared) {
  std::vector<BudgetStop> stops;
  if (budget_bytes == 0) return stops;
  std::uint64_t total = 0;
  for (const auto& one : running) total += one.pss_bytes;
  if (total <= budget_bytes) return stops;

  const auto last = last_viewed(running, views);
  struct Candidate {
    const BudgetEntry* entry;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  std::vector<Candidate> candidates;
  for (const auto& one : running) {
    const auto at = view_time(views, one.account_id);
    const bool recent = at && views.now - *at < views.watch_window;
    if (!one.headless || one.account_id == last || recent ||
        views.watched.contains(one.account_id) || spared.contains(one.account_id)) {
      continue;
    }
    candidates.push_back({&one, at});
  }
  // Never viewed orders first (an empty optional is the least); equals keep the listed order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.at < b.at; });
  for (const auto& candidate : candidates) {
    if (total <= budget_bytes) break;
    stops.push_back(BudgetStop{.account_id = candidate.entry->account_id,
                               .pss_bytes = candidate.entry->pss_bytes,
                               .total_pss_bytes = total,
                               .budget_bytes = budget_bytes});
    total -= std::min(total, candidate.entry->pss_bytes);
  }
  return stops;
}

}  // namespace merxel
