#include "browser/health_monitor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/environment_supervisor.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The background request's own bound, inside the DevTools call's.
constexpr int kFetchBoundMs = 5000;

// The platform addresses one look needs.
struct Site {
  std::string home_url;
  std::string sign_in_host;  // empty when the platform signs in on its own host
};

std::optional<Site> site_of(Poisonable<SqliteStore>& store, std::int64_t account_id) {
  auto s = store.lock();
  if (!s) return std::nullopt;
  auto account = (*s)->get_account(account_id);
  if (!account) return std::nullopt;
  auto platform = (*s)->get_platform(account->platform_id);
  if (!platform) return std::nullopt;
  Site site{.home_url = platform->home_url.value_or(platform->site_url), .sign_in_host = {}};
  if (platform->login_url) {
    std::string login_host = host_of_url(*platform->login_url);
    if (login_host != host_of_url(site.home_url) && login_host != host_of_url(platform->site_url)) {
      site.sign_in_host = std::move(login_host);
    }
  }
  return site;
}

// Where a request for `url` made by the page itself, with its cookies, ends after redirects;
// nothing when it fails or is not answered in time (a page between two documents, a slow
// network).
asio::awaitable<std::optional<std::string>> request_from_page(std::uint16_t port, std::string host,
                                                              std::string url) {
  auto ws = co_await page_ws(port, std::move(host));
  if (!ws) co_return std::nullopt;
  auto cdp = co_await Cdp::connect(*ws);
  if (!cdp) co_return std::nullopt;
  // The address goes in as a JSON string literal, never as script text.
  std::string expression =
      "(async () => { const c = new AbortController(); const t = setTimeout(() => c.abort(), " +
      std::to_string(kFetchBoundMs) + "); try { const r = await fetch(" +
      nlohmann::json(url).dump() +
      ", { credentials: 'include', cache: 'no-store', signal: c.signal }); return r.url; } "
      "catch (e) { return ''; } finally { clearTimeout(t); } })()";
  nlohmann::json params = {
      {"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto result = co_await cdp->call("Runtime.evaluate", std::move(params));
  if (!result || !result->is_object()) co_return std::nullopt;
  auto remote = result->find("result");
  if (remote == result->end() || !remote->is_object()) co_return std::nullopt;
  auto value = remote->find("value");
  if (value == remote->end() || !value->is_string() ||
      value->get_ref<const std::string&>().empty()) {
    co_return std::nullopt;
  }
  co_return value->get<std::string>();
}

bool switching(EnvironmentState s) {
  return s == EnvironmentState::Starting || s == EnvironmentState::Stopping;
}

}  // namespace

std::optional<Look> HealthTally::add(Look look) {
  if (look == Look::Unknown) return std::nullopt;
  if (look == last_) {
    ++streak_;
  } else {
    last_ = look;
    streak_ = 1;
  }
  if (streak_ < 2 || look == reported_) return std::nullopt;
  reported_ = look;
  return look;
}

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
  const EnvironmentState before = environments_.state(account_id);
  if (switching(before)) co_return Look::Unknown;
  Look found = Look::Unknown;
  auto looked = co_await environments_.with_page(
      account_id, PageFor::Check, [&](Page& page) -> asio::awaitable<Status> {
        if (!page.port()) co_return Status{};
        // The process scan is only made where the application's own state does not tell.
        auto running = [&] { return profile_pid(page.profile()); };
        const bool own = co_await page.ours();
        if (!own) {
          // A browser the application runs whose port no longer answers: hung or half-closed.
          bool ready =
              before == EnvironmentState::ReadyHeadless || before == EnvironmentState::ReadyHeaded;
          if (ready && running()) found = Look::Silent;
          co_return Status{};
        }
        auto pages = co_await fetch_pages(*page.port());
        bool visible = before == EnvironmentState::ReadyHeaded;
        if (before == EnvironmentState::Stopped) {
          // Started by an earlier run of the application.
          auto pid = running();
          visible = !pid || !is_headless(*pid);
        }
        if (pages.empty()) {
          found = Look::Unknown;
        } else if (!shows_backend(pages, page.host(), page.home_host())) {
          found = Look::Dropped;
        } else if (visible) {
          // A visible window is the user's: the page list is all that is read there.
          found = Look::Healthy;
        } else if (auto site = site_of(store_, account_id); !site) {
          found = Look::Unknown;
        } else {
          auto ended = co_await request_from_page(*page.port(), page.host(), site->home_url);
          if (!ended) {
            found = Look::Unknown;
          } else {
            found = is_sign_in_address(*ended, site->sign_in_host) ? Look::Dropped : Look::Healthy;
          }
        }
        co_return Status{};
      });
  // A switch that began while looking leaves nothing to judge.
  if (!looked || environments_.state(account_id) != before) co_return Look::Unknown;
  co_return found;
}

const char* health_kind_name(HealthKind kind) {
  switch (kind) {
    case HealthKind::Dropped:
      return "dropped";
    case HealthKind::Silent:
      return "silent";
    case HealthKind::Back:
      return "back";
    case HealthKind::AnswersAgain:
      return "answers_again";
    case HealthKind::ExitDown:
      return "exit_down";
    case HealthKind::ExitBack:
      return "exit_back";
    case HealthKind::ExitChanged:
      return "exit_changed";
  }
  return "dropped";
}

std::optional<HealthKind> health_kind_from_name(std::string_view name) {
  for (const auto kind : kHealthKinds) {
    if (name == health_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

bool is_recovery(HealthKind kind) {
  switch (kind) {
    case HealthKind::Back:
    case HealthKind::AnswersAgain:
    case HealthKind::ExitBack:
      return true;
    case HealthKind::Dropped:
    case HealthKind::Silent:
    case HealthKind::ExitDown:
    case HealthKind::ExitChanged:
      break;
  }
  return false;
}

const char* health_note(HealthKind kind) {
  switch (kind) {
    case HealthKind::Dropped:
      return kSessionDroppedNote;
    case HealthKind::Silent:
      return kPortSilentNote;
    case HealthKind::Back:
      return kSessionBackNote;
    case HealthKind::AnswersAgain:
      return kAnswersAgainNote;
    case HealthKind::ExitDown:
      return kExitDownNote;
    case HealthKind::ExitBack:
      return kExitBackNote;
    case HealthKind::ExitChanged:
      return kExitChangedNote;
  }
  return kSessionDroppedNote;
}

void HealthMonitor::tell(HealthChange change) {
  {
    auto store = store_.lock();
    if (!store) return;
    auto account = (*store)->get_account(change.account_id);
    if (!account) return;
    change.state = account->state;
  }
  change.at = options_.clock();
  if (options_.notify) options_.notify(change);
}

void HealthMonitor::tell(std::int64_t account_id, HealthKind kind) {
  tell(HealthChange{.account_id = account_id, .kind = kind, .note = health_note(kind)});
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
