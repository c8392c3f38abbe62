#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/enum_names.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"

namespace merxel {

class SqliteStore;
class AccountProxies;

// What one check of an account's exit found: the address the check address saw, or why it
// could not be reached through the proxy. None: nothing to judge (the password could not be
// read, the account went away).
struct ExitLook {
  bool up = false;
  std::string address;  // when up
  std::string cause;    // when down, in words
};

// What the user must hear of an exit, once.
enum class ExitNewsKind { Down, Back, Changed };

struct ExitNews {
  ExitNewsKind kind = ExitNewsKind::Down;
  std::string address;           // Back, Changed: the address the exit now has
  std::string previous_address;  // Changed: the one it had
  std::string cause;             // Down
};

// How checks of one exit become news, by the same two-look rule as the sign-in looks: a check
// that fails once (a proxy restarting, a dropped packet) raises nothing. The first address seen
// is learnt quietly; every later one is news once, when two checks in a row agree on it.
class ExitTally {
 public:
  std::vector<ExitNews> add(const ExitLook& look);

  // The state last agreed on; none before two checks agreed.
  const std::optional<ExitLook>& agreed() const { return agreed_; }
  // The last address two checks agreed on, down or not; empty before.
  const std::string& known_address() const { return known_address_; }

 private:
  static bool same(const ExitLook& a, const ExitLook& b);

  std::optional<ExitLook> last_;
  int streak_ = 0;
  std::optional<ExitLook> agreed_;
  std::string known_address_;
};

enum class ExitState { Unknown, Up, Down };
constexpr auto names_of(ExitState) {
  return NameTable<ExitState, 3>{
      {{ExitState::Unknown, "unknown"}, {ExitState::Up, "up"}, {ExitState::Down, "down"}}};
}

// What the page shows of an account's exit.
struct ExitRecord {
  std::string address;  // the last address known, even while the exit is down; empty before
  ExitState state = ExitState::Unknown;
  SystemTime checked_at;
};

// {"address" (or null), "state", "checked_at" (store time text)}.
Json to_json(const ExitRecord& r);

struct ExitWatchOptions {
  // Told of each piece of news with the account it is about, on a thread of the runtime; must
  // not block.
  std::function<void(std::int64_t account_id, const ExitNews&)> notify;
  Clock clock = system_now;
  // One check's bounds. The check blocks a thread of the blocking pool; stopping the
  // application cuts it short, and the bounds stay under the stop bound all the same.
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{4000};
};

// Checks the exit of every account that has a proxy, one after the other, through the same
// road as the proxy check the user runs, against the `egress_check_url` setting.
class ExitWatch {
 public:
  ExitWatch(Poisonable<SqliteStore>& store, AccountProxies& proxies, ExitWatchOptions options);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // One check per proxied account. Run one round at a time.
  boost::asio::awaitable<void> round();
  // What is known of the account's exit; none before its first check or without a proxy. From
  // any thread.
  std::optional<ExitRecord> record(std::int64_t account_id) const;

 private:
  struct Watch {
    // The proxy the tally is about: a proxy the user replaced starts afresh, and its new
    // address is not news of the old one.
    std::string proxy;
    ExitTally tally;
  };
  boost::asio::awaitable<std::optional<ExitLook>> look(std::int64_t account_id);
  void judge(std::int64_t account_id, Watch& watch, const std::optional<ExitLook>& seen);

  Poisonable<SqliteStore>& store_;
  AccountProxies& proxies_;
  ExitWatchOptions options_;
  std::map<std::int64_t, Watch> watches_;  // touched by the rounds only, one at a time
  mutable Mutex records_mutex_;
  std::map<std::int64_t, ExitRecord> records_ MX_GUARDED_BY(records_mutex_);
};

}  // namespace merxel
