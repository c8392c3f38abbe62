#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "browser/health_kind.hpp"
#include "browser/health_tally.hpp"
#include "common/guarded.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"
#include "proxy/exit_watch.hpp"

namespace merxel {

class SqliteStore;
class EnvironmentSupervisor;
class AccountProxies;

struct HealthMonitorOptions {
  // The pause between the end of one round and the next, read again whenever the pause is
  // measured (see `interval_changed`).
  std::function<std::chrono::milliseconds()> interval;
  // Told of each change, on a thread of the runtime; must not block.
  std::function<void(const HealthChange&)> notify;
  Clock clock = system_now;
  // With it, each round also checks the exit of every account that has a proxy (see
  // `ExitWatch`), whether its browser runs or not.
  AccountProxies* proxies = nullptr;
};

// Looks (`look_at`), every interval, at each account whose browser runs and is this account's,
// one account at a time, and judges what the looks found into the changes it tells.
class HealthMonitor {
 public:
  HealthMonitor(Poisonable<SqliteStore>& store, EnvironmentSupervisor& environments,
                HealthMonitorOptions options);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // The rounds, one interval apart (the first after one interval), until the coroutine is
  // cancelled: the pause ends at once, a look under way at its next wait. Run it once at a
  // time, on a strand (or a single thread).
  boost::asio::awaitable<void> run();
  // The interval has been set anew: the pause under way is measured again with it, so a shorter
  // one applies at once. From any thread; nothing when the rounds are not running.
  void interval_changed();

  // One round over every account, as `run` makes it (tests and benchmarks drive it directly).
  boost::asio::awaitable<void> round();
  // One look at one account, without tallying.
  boost::asio::awaitable<Look> look(std::int64_t account_id);
  // What the rounds know of the account's exit; none without a proxy or before its first check.
  // From any thread.
  std::optional<ExitRecord> exit_of(std::int64_t account_id) const;
  // Tells a change the rounds do not look for (a page's question), with its note. From any
  // thread.
  void tell_news(std::int64_t account_id, HealthKind kind, std::string note);

 private:
  struct Pause;
  struct Watch {
    HealthTally tally;
    // What the user was last told of: Healthy when nothing (or the recovery).
    Look told = Look::Healthy;
  };
  boost::asio::awaitable<void> judge(std::int64_t account_id);
  void tell(HealthChange change);
  void tell(std::int64_t account_id, HealthKind kind);
  void tell_exit(std::int64_t account_id, const ExitNews& news);

  Poisonable<SqliteStore>& store_;
  EnvironmentSupervisor& environments_;
  HealthMonitorOptions options_;
  std::map<std::int64_t, Watch> watches_;  // touched by the rounds only, one at a time
  std::unique_ptr<ExitWatch> exits_;       // with a proxy owner only
  // The pause of the rounds while they run, so that `interval_changed` can cut it short.
  Mutex pause_mutex_;
  std::shared_ptr<Pause> pause_ MX_GUARDED_BY(pause_mutex_);
};

}  // namespace merxel
