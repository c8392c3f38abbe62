#include "browser/health_monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/health_look.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;

// The timer of the rounds' pause, and the executor the rounds run on.
struct HealthMonitor::Pause {
  explicit Pause(asio::any_io_executor e) : executor(e), timer(e) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
};

HealthMonitor::HealthMonitor(Poisonable<SqliteStore>& store, EnvironmentSupervisor& environments,
                             HealthMonitorOptions options)
    : store_(store), environments_(environments), options_(std::move(options)) {
  if (options_.proxies) {
    exits_ = std::make_unique<ExitWatch>(
        store_, *options_.proxies,
        ExitWatchOptions{
            .notify = [this](std::int64_t id, const ExitNews& news) { tell_exit(id, news); },
            .clock = options_.clock});
  }
}

HealthMonitor::~HealthMonitor() = default;

std::optional<ExitRecord> HealthMonitor::exit_of(std::int64_t account_id) const {
  if (!exits_) return std::nullopt;
  return exits_->record(account_id);
}

void HealthMonitor::interval_changed() {
  MutexLock lock(pause_mutex_);
  if (!pause_) return;
  // The timer is touched only where the rounds run.
  asio::post(pause_->executor, [pause = pause_] { pause->timer.cancel(); });
}

asio::awaitable<void> HealthMonitor::run() {
  auto pause = std::make_shared<Pause>(co_await asio::this_coro::executor);
  {
    MutexLock lock(pause_mutex_);
    pause_ = pause;
  }
  // However the rounds end, a later change of the interval has nothing to cut short.
  struct Forget {
    HealthMonitor& monitor;
    ~Forget() {
      MutexLock lock(monitor.pause_mutex_);
      monitor.pause_.reset();
    }
  } forget{*this};

  auto last_round = std::chrono::steady_clock::now();
  for (;;) {
    const auto due = last_round + options_.interval();
    if (std::chrono::steady_clock::now() < due) {
      pause->timer.expires_at(due);
      // Cut short by a new interval (measured again above) or by the end of the rounds.
      auto [ec] = co_await pause->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    co_await round();
    last_round = std::chrono::steady_clock::now();
  }
}

asio::awaitable<void> HealthMonitor::round() {
  std::vector<std::int64_t> ids;
  {
    auto store = store_.lock();
    if (!store) co_return;
    auto accounts = (*store)->list_accounts(std::nullopt);
    if (!accounts) co_return;
    // Only a browser started at least once has a port to look at.
    for (const Account& a : *accounts) {
      if (a.debug_port) ids.push_back(a.id);
    }
  }
  std::sort(ids.begin(), ids.end());
  for (std::int64_t id : ids) {
    co_await judge(id);
  }
  // After the sign-in looks, which a slow exit must not hold up.
  if (exits_) co_await exits_->round();
}

asio::awaitable<Look> HealthMonitor::look(std::int64_t account_id) {
  return look_at(store_, environments_, account_id);
}

void HealthMonitor::tell(HealthChange change) {
  {
    auto store = store_.lock();
    if (!store) return;
    auto account = (*store)->get_account(change.account_id);
    if (!account) return;
    change.state = account->state;
    change.shop_name = account->label;
    if (auto shops = (*store)->list_shops(change.account_id)) {
      for (const Shop& shop : *shops) {
        if (shop.is_primary) change.shop_name = shop.shop_name;
      }
    }
  }
  change.recovery = is_recovery(change.kind);
  change.at = options_.clock();
  if (options_.notify) options_.notify(change);
}

void HealthMonitor::tell_news(std::int64_t account_id, HealthKind kind, std::string note) {
  tell(HealthChange{.account_id = account_id, .kind = kind, .note = std::move(note)});
}

void HealthMonitor::tell(std::int64_t account_id, HealthKind kind) {
  tell(
      HealthChange{.account_id = account_id, .kind = kind, .note = std::string(health_note(kind))});
}

void HealthMonitor::tell_exit(std::int64_t account_id, const ExitNews& news) {
  HealthChange change{.account_id = account_id, .exit_address = news.address};
  switch (news.kind) {
    case ExitNewsKind::Down:
      change.kind = HealthKind::ExitDown;
      change.note = std::string(kExitDownNote) + "：" + news.cause;
      break;
    case ExitNewsKind::Back:
      change.kind = HealthKind::ExitBack;
      change.note = std::string(kExitBackNote) + "，出口 " + news.address;
      break;
    case ExitNewsKind::Changed:
      change.kind = HealthKind::ExitChanged;
      change.previous_exit_address = news.previous_address;
      change.note =
          std::string(kExitChangedNote) + "：" + news.previous_address + " → " + news.address;
      break;
  }
  tell(std::move(change));
}

asio::awaitable<void> HealthMonitor::judge(std::int64_t account_id) {
  // Read before the look: an account signed in while the look was under way was not dropped by
  // what the look saw.
  bool was_normal = false;
  if (auto store = store_.lock()) {
    auto account = (*store)->get_account(account_id);
    was_normal = account && account->state == AccountState::Normal;
  }
  const Look seen = co_await look(account_id);
  Watch& watch = watches_[account_id];
  const auto verdict = watch.tally.add(seen);
  if (!verdict) co_return;
  switch (*verdict) {
    case Look::Dropped: {
      // Only a signed-in account has a session to lose; one that never signed in is not news.
      bool dropped = false;
      if (auto store = store_.lock(); store && was_normal) {
        auto marked = (*store)->mark_session_dropped(account_id);
        dropped = marked && *marked;
      }
      if (!dropped) co_return;
      watch.told = Look::Dropped;
      tell(account_id, HealthKind::Dropped);
      co_return;
    }
    case Look::Silent:
      watch.told = Look::Silent;
      tell(account_id, HealthKind::Silent);
      co_return;
    case Look::Healthy: {
      const Look was = watch.told;
      watch.told = Look::Healthy;
      if (was == Look::Dropped) {
        // Signed in again (the backend answers from inside the page), as the status would see.
        if (auto store = store_.lock()) (void)(*store)->mark_logged_in(account_id);
        tell(account_id, HealthKind::Back);
      } else if (was == Look::Silent) {
        tell(account_id, HealthKind::AnswersAgain);
      }
      co_return;
    }
    case Look::Unknown:
      co_return;
  }
}

}  // namespace merxel
