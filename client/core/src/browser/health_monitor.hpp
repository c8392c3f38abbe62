#pragma once

#include <array>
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

#include "account/account.hpp"
#include "common/guarded.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"
#include "proxy/exit_watch.hpp"

namespace merxel {

class SqliteStore;
class EnvironmentSupervisor;
class AccountProxies;

// What changed in an account's health: the platform dropped the session, the browser stopped
// answering, the exit proxy stopped letting traffic out or leaves from another address, or one
// of them is fine again. Whoever reacts decides on this, never on the note shown with it.
enum class HealthKind { Dropped, Silent, Back, AnswersAgain, ExitDown, ExitBack, ExitChanged };
inline constexpr std::array kHealthKinds{
    HealthKind::Dropped,  HealthKind::Silent,   HealthKind::Back,       HealthKind::AnswersAgain,
    HealthKind::ExitDown, HealthKind::ExitBack, HealthKind::ExitChanged};
// "dropped", "silent", "back", "answers_again", "exit_down", "exit_back", "exit_changed".
const char* health_kind_name(HealthKind kind);
std::optional<HealthKind> health_kind_from_name(std::string_view name);
// The ones that end what an earlier change reported.
bool is_recovery(HealthKind kind);

// Notes of the changes, as the user reads them.
inline constexpr const char* kSessionDroppedNote = "平台已退出登录，需重新登录";
inline constexpr const char* kSessionBackNote = "已恢复登录";
inline constexpr const char* kAnswersAgainNote = "浏览器已恢复响应";
inline constexpr const char* kExitDownNote = "出口代理不通";
inline constexpr const char* kExitBackNote = "出口代理已恢复";
inline constexpr const char* kExitChangedNote = "出口地址变了，平台会看到这个店铺从新的地点登录";
const char* health_note(HealthKind kind);

// A change in an account's sign-in health the user must hear of once.
struct HealthChange {
  std::int64_t account_id = 0;
  HealthKind kind = HealthKind::Dropped;
  AccountState state = AccountState::NeedLogin;  // the account's state after the change
  std::string note;  // `health_note(kind)`, for an exit followed by what was found
  SystemTime at;
  // An exit's address now (exit back, exit changed) and before (exit changed); empty otherwise.
  std::string exit_address;
  std::string previous_exit_address;
};

// What one look at an account's browser found.
enum class Look {
  Healthy,  // a backend page, and the platform's home answers from inside it
  Dropped,  // on the sign-in page, or the platform sends its home address there
  Silent,   // the browser of the account runs but does not answer
  Unknown,  // not running, not ours, switching, or the look failed part-way: nothing to judge
};

// How looks become changes: a change needs two looks in a row that agree, so a page caught
// once mid-navigation or mid-restart raises nothing. An unknown look neither counts nor resets.
class HealthTally {
 public:
  // The look's verdict, once two in a row agree and it differs from the last one reported.
  std::optional<Look> add(Look look);

 private:
  Look last_ = Look::Unknown;
  int streak_ = 0;
  Look reported_ = Look::Healthy;
};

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

// Looks, every interval, at each account whose browser runs and is this account's, one
// account at a time, each look bounded by the DevTools time-outs. It reads the page list and
// runs one background request inside a headless page; it never navigates, reloads or shows a
// page, and leaves visible windows (where the user works) to the page list alone.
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
