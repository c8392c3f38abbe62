#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"

namespace merxel {

struct Account;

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

// A browser of an account's profile that answers on the account's stored port, and what its
// processes cost.
struct RunningBrowser {
  std::int64_t account_id = 0;
  std::uint32_t pid = 0;  // its main process
  bool headless = false;
  ProfileCost cost;
};

// Those of `accounts` whose stored port answers with their own browser; one scan of this
// user's processes serves them all.
boost::asio::awaitable<std::vector<RunningBrowser>> running_browsers(
    const std::vector<Account>& accounts);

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
  Mutex mutex_;
  std::map<std::int64_t, Reading> readings_ MX_GUARDED_BY(mutex_);
};

// One running environment as the memory budget weighs it.
struct BudgetEntry {
  std::int64_t account_id = 0;
  bool headless = false;
  std::uint64_t pss_bytes = 0;
};

// Who looks at which environment at `now`: when each one's picture was last asked for, how
// long such a look counts as watching, and those watched however long ago (a running stream).
struct BudgetViews {
  std::map<std::int64_t, std::chrono::steady_clock::time_point> viewed_at;
  std::chrono::steady_clock::time_point now;
  std::chrono::milliseconds watch_window{0};
  std::set<std::int64_t> watched;
};

// An environment the memory budget stopped, with what it and all of them cost at that moment.
struct BudgetStop {
  std::int64_t account_id = 0;
  std::uint64_t pss_bytes = 0;
  std::uint64_t total_pss_bytes = 0;
  std::uint64_t budget_bytes = 0;
};

// What to stop, in order, so that the summed PSS of `running` comes within `budget_bytes`:
// headless environments, the one viewed longest ago first (never viewed counts as longest ago).
// Never chosen: headed windows, the one viewed last, any viewed within the watch window, the
// `watched` ones and those in `spared`. Each stop's total is what is left running once the ones
// before it have gone. Fewer than needed when the rest may not go; nothing when within the
// budget or without one (0).
std::vector<BudgetStop> choose_budget_stops(const std::vector<BudgetEntry>& running,
                                            const BudgetViews& views, std::uint64_t budget_bytes,
                                            const std::set<std::int64_t>& spared = {});

}  // namespace merxel
