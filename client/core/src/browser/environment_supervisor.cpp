#include "browser/environment_supervisor.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/probe.hpp"
#include "common/async_mutex.hpp"
#include "common/blocking_pool.hpp"
#include "common/task_group.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kWindowOpen = "店铺窗口正在使用，更改出口代理需要重启该窗口";
constexpr const char* kReplaced = "浏览器环境已重启，操作未完成";

asio::awaitable<void> park_periodically(EnvironmentSupervisor& environments) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kParkingPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    // One environment that cannot be parked must not end the watch for the others.
    try {
      for (const auto id : co_await environments.park_unwatched()) {
        spdlog::debug("environment of account {} parked", id);
      }
    } catch (const std::exception& e) {
      spdlog::error("parking failed: {}", e.what());
    }
  }
}

// A visible window is reused only on the account's exit. On another one it would leave from
// the wrong place, and restarted unasked it would lose what the user was doing there: it
// restarts only when they agree to it, by a change of the exit.
Status window_on_its_exit(const EnvironmentRecord& record, const Observed& observed) {
  if (on_its_exit(observed, record)) return {};
  return fail(AppError::proxy(error_code::kProxyWindowOpen, kWindowOpen));
}

}  // namespace

asio::awaitable<bool> Page::ours() {
  if (!record_.stored_port) co_return false;
  if (!ours_) ours_ = co_await is_our_browser(record_.profile, *record_.stored_port);
  co_return *ours_;
}

bool Page::dialog_waits() const {
  return dialogs_.any_waiting(record_.id);
}

asio::awaitable<Result<std::uint16_t>> Page::answering() {
  if (!record_.stored_port) co_return fail(not_started());
  if (dialog_waits()) co_return fail(dialog_open());
  const bool own = co_await ours();
  if (!own) co_return fail(no_page());
  co_return *record_.stored_port;
}

KeptPageTarget Page::target() const {
  return {
      .port = record_.stored_port.value_or(0), .profile = record_.profile, .host = record_.host};
}

asio::awaitable<Status> Page::act(KeptPages::Act act) {
  if (!record_.stored_port) co_return fail(not_started());
  // Chromium would take keys silently and answer clicks only once the dialog is gone.
  if (dialog_waits()) co_return fail(dialog_open());
  auto done = co_await (kept_.act(record_.id, target(), std::move(act)) ||
                        dialogs_.until_opened(record_.id));
  // The act opened the dialog; its late reply is dropped with the call.
  if (done.index() == 1) co_return Status{};
  co_return std::move(std::get<0>(done));
}

asio::awaitable<Result<std::string>> Page::picture(PictureOptions options) {
  if (!record_.stored_port) co_return fail(not_started());
  if (dialog_waits()) {
    if (auto last = kept_.last_picture(record_.id)) co_return std::move(*last);
    co_return fail(dialog_open());
  }
  co_return co_await kept_.picture(record_.id, target(), options);
}

void Page::let_go_of_kept() {
  kept_.drop(record_.id);
}

EnvironmentSupervisor::EnvironmentSupervisor(Poisonable<SqliteStore>& store, BrowserHost& host)
    : store_(store), host_(host) {
  host_.when_unkept([this](std::int64_t account_id, std::uint16_t port) {
    return restart_unkept(account_id, port);
  });
}

EnvironmentSupervisor::~EnvironmentSupervisor() {
  host_.when_unkept({});
}

AsyncMutex& EnvironmentSupervisor::lock_for(std::int64_t account_id) {
  MutexLock lock(mutex_);
  auto& slot = locks_[account_id];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

Result<EnvironmentRecord> EnvironmentSupervisor::read(std::int64_t account_id,
                                                      ProfileNeed profile) {
  return read_record(store_, account_id, profile);
}

asio::awaitable<Observed> EnvironmentSupervisor::observe(const EnvironmentRecord& record) {
  auto seen = co_await host_.observe(record);
  if (seen.address) addresses_.remember(record.id, *seen.address);
  co_return seen;
}

std::optional<std::string> EnvironmentSupervisor::last_address(std::int64_t account_id) const {
  return addresses_.last(account_id);
}

void EnvironmentSupervisor::set_state(std::int64_t account_id, EnvironmentState state) {
  const bool moves = state == EnvironmentState::Starting || state == EnvironmentState::Stopping ||
                     state == EnvironmentState::Stopped;
  {
    MutexLock lock(mutex_);
    states_[account_id] = state;
    // A page handed over before this is of the browser that goes now.
    if (moves) ++generations_[account_id];
  }
  // A kept page connection is to the browser that runs now; a start or stop ends it.
  if (moves) viewing_.kept_pages().drop(account_id);
  // Any start or stop leaves a browser that was never minimised, or none.
  if (state != EnvironmentState::ReadyHeadless) viewing_.set_parked(account_id, false);
}

EnvironmentState EnvironmentSupervisor::state(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto it = states_.find(account_id);
  return it == states_.end() ? EnvironmentState::Stopped : it->second;
}

std::uint64_t EnvironmentSupervisor::generation(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto it = generations_.find(account_id);
  return it == generations_.end() ? 0 : it->second;
}

asio::awaitable<void> EnvironmentSupervisor::stop_locked(const EnvironmentRecord& record) {
  set_state(record.id, EnvironmentState::Stopping);
  co_await host_.stop(record);
  set_state(record.id, EnvironmentState::Stopped);
}

asio::awaitable<Result<Started>> EnvironmentSupervisor::start(const EnvironmentRecord& record,
                                                              std::string url, BrowserForm form) {
  // Every start comes here: a deleted account's command (a stale page, a script naming its id)
  // finds it gone, as the lists do.
  if (record.deleted) {
    co_return fail(
        AppError::plain(error_code::kAccountNotFound, "账号不存在: " + std::to_string(record.id)));
  }
  set_state(record.id, EnvironmentState::Starting);
  // Named, not braced in the call: g++ 12 destroys a braced temporary argument of a co_await
  // twice.
  StartPlan plan{.url = std::move(url), .form = form};
  auto started = co_await host_.start(record, std::move(plan));
  if (!started) {
    set_state(record.id, EnvironmentState::Stopped);
    co_return fail(std::move(started.error()));
  }
  addresses_.remember(record.id, started->shown);
  addresses_.started(record.id);
  set_state(record.id, form == BrowserForm::Headless ? EnvironmentState::ReadyHeadless
                                                     : EnvironmentState::ReadyHeaded);
  // After a launch the browser keeps running and stays recorded whatever the store says.
  MERXEL_CO_CHECK(save_port(store_, record.id, started->port));
  co_return std::move(*started);
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::restart(
    const EnvironmentRecord& record, const Observed& observed, BrowserForm form) {
  const std::string url = addresses_.carried(record, observed.address);
  co_await stop_locked(record);
  MERXEL_CO_TRY(const auto started, co_await start(record, url, form));
  co_return LaunchedWindow{started.pid, started.port, url};
}

asio::awaitable<void> EnvironmentSupervisor::restart_unkept(std::int64_t account_id,
                                                            std::uint16_t port) {
  auto guard = co_await lock_for(account_id).lock();
  auto record = read(account_id, ProfileNeed::Required);
  // Stopped or started anew meanwhile: that browser has a keeper of its own, or none is needed.
  if (!record || record->stored_port != port) co_return;
  const auto seen = co_await observe(*record);
  if (!seen.pid) co_return;
  if (!seen.headless) {
    // The person works in the window: it keeps their pages and shows its own dialogs.
    spdlog::warn("the window of account {} runs on without its keeper", account_id);
    co_return;
  }
  if (auto restarted = co_await restart(*record, seen, BrowserForm::Headless); !restarted) {
    spdlog::warn("account {} lost its keeper and did not restart: {}", account_id,
                 restarted.error().display());
    co_return;
  }
  spdlog::info("account {} lost its keeper and started again on its page", account_id);
}

std::optional<std::uint32_t> EnvironmentSupervisor::bring_forward(const EnvironmentRecord& record,
                                                                  const Observed& observed) {
  const auto pid = host_.bring_forward(record, observed);
  set_state(record.id, EnvironmentState::ReadyHeaded);
  return pid;
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::fresh_window(
    const EnvironmentRecord& record, const std::string& url) {
  co_await stop_locked(record);
  MERXEL_CO_TRY(const auto started, co_await start(record, url, BrowserForm::StandardWindow));
  co_return LaunchedWindow{started.pid, started.port, url};
}

asio::awaitable<Result<std::uint16_t>> EnvironmentSupervisor::ensure_headless(
    std::int64_t account_id, PageFor use) {
  if (use == PageFor::Viewer) co_await mark_viewed(account_id);
  auto guard = co_await lock_for(account_id).lock();
  MERXEL_CO_TRY(const auto record, read(account_id, ProfileNeed::Required));
  const auto seen = co_await observe(record);
  // One on another exit is restarted on the account's, on the same page.
  if (seen.address && seen.headless && on_its_exit(seen, record)) {
    set_state(account_id, EnvironmentState::ReadyHeadless);
    co_return *record.stored_port;
  }
  const std::string url = seen.ours ? addresses_.carried(record, seen.address)
                                    : addresses_.resume(record, record.home_url);
  co_await stop_locked(record);
  MERXEL_CO_TRY(const auto started, co_await start(record, url, BrowserForm::Headless));
  co_return started.port;
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::show_headed(
    std::int64_t account_id) {
  auto guard = co_await lock_for(account_id).lock();
  MERXEL_CO_TRY(const auto record, read(account_id, ProfileNeed::Required));
  const auto seen = co_await observe(record);
  // A busy headless browser may not tell its page in time; it is still ours and running, and
  // becomes the window on the page it was last seen on.
  if (running_headless(seen)) co_return co_await restart(record, seen, BrowserForm::AppWindow);
  if (seen.address) {
    MERXEL_CO_CHECK(window_on_its_exit(record, seen));
    // Already a window: only brought forward.
    const auto pid = bring_forward(record, seen);
    co_return LaunchedWindow{pid.value_or(0), *record.stored_port, *seen.address};
  }
  // Not running, or not answering: a fresh standard window on the home page (or the page the
  // budget stopped it on).
  co_return co_await fresh_window(record, addresses_.resume(record, record.home_url));
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::open_login(std::int64_t account_id) {
  auto guard = co_await lock_for(account_id).lock();
  MERXEL_CO_TRY(const auto record, read(account_id, ProfileNeed::Required));
  const auto seen = co_await observe(record);
  // A headless browser has no window to sign in through: it becomes one, on the same page.
  if (running_headless(seen)) co_return co_await restart(record, seen, BrowserForm::AppWindow);
  if (seen.address) {
    MERXEL_CO_CHECK(window_on_its_exit(record, seen));
    // The user may be signing in there already: reused as it is, only brought forward.
    bring_forward(record, seen);
    co_return LaunchedWindow{0, *record.stored_port, record.login_url};
  }
  co_return co_await fresh_window(record, record.login_url);
}

asio::awaitable<void> EnvironmentSupervisor::stop(std::int64_t account_id) {
  auto guard = co_await lock_for(account_id).lock();
  auto record = read(account_id, ProfileNeed::Required);
  if (!record) co_return;
  co_await stop_locked(*record);
}

asio::awaitable<Status> EnvironmentSupervisor::with_page(std::int64_t account_id, PageFor use,
                                                         PageOp op) {
  if (use == PageFor::Viewer) co_await mark_viewed(account_id);
  if (use == PageFor::Card) viewing_.note_card(account_id);
  MERXEL_CO_TRY(auto record, read(account_id, ProfileNeed::Optional));
  // Counted after the port is read: a start stores its browser's port only after its last move,
  // so any move after the port was read is found out below.
  const auto handed_over = generation(account_id);
  Page page(std::move(record), viewing_.kept_pages(), host_.dialogs());
  auto done = co_await op(page);
  // What it found, or did not, was of a browser that is gone now.
  if (generation(account_id) != handed_over) {
    co_return fail(AppError::browser(error_code::kBrowserReplaced, kReplaced));
  }
  co_return done;
}

asio::awaitable<Result<IdentityProbe>> EnvironmentSupervisor::probe(std::int64_t account_id) {
  std::optional<IdentityProbe> found;
  const auto look = [&found](Page& page) -> asio::awaitable<Status> {
    MERXEL_CO_TRY(const auto port, co_await page.answering());
    MERXEL_CO_TRY(found, co_await probe_identity(page.host(), port));
    co_return Status{};
  };
  // A probe that works leaves the browser as it is: a headed login window stays headed.
  const Status first = co_await with_page(account_id, PageFor::Check, look);
  if (first) co_return std::move(*found);
  MERXEL_CO_CHECK(co_await ensure_headless(account_id, PageFor::Check));
  MERXEL_CO_CHECK(co_await with_page(account_id, PageFor::Check, look));
  co_return std::move(*found);
}

asio::awaitable<Result<std::string>> EnvironmentSupervisor::picture(std::int64_t account_id,
                                                                    PictureOptions options) {
  std::string shot;
  MERXEL_CO_CHECK(co_await with_page(account_id, PageFor::Card,
                                     [&shot, options](Page& page) -> asio::awaitable<Status> {
                                       MERXEL_CO_TRY(shot, co_await page.picture(options));
                                       co_return Status{};
                                     }));
  co_return shot;
}

asio::awaitable<Result<std::vector<EnvironmentUsage>>> EnvironmentSupervisor::usage() {
  std::vector<merxel::Account> listed;
  {
    MERXEL_CO_TRY(auto store, store_.lock());
    MERXEL_CO_TRY(listed, store->list_accounts(std::nullopt));
  }
  std::vector<EnvironmentUsage> running;
  for (const auto& one : co_await running_browsers(listed)) {
    running.push_back(EnvironmentUsage{
        .account_id = one.account_id,
        .pid = one.pid,
        .headless = one.headless,
        .state = state(one.account_id),
        .processes = one.cost.processes,
        .rss_bytes = one.cost.rss_bytes,
        .pss_bytes = one.cost.pss_bytes,
        .cpu_share = cpu_.share(one.account_id, one.pid, one.cost, SteadyClock::now()),
        .parked = parked(one.account_id),
    });
  }
  co_return running;
}

asio::awaitable<std::vector<std::int64_t>> EnvironmentSupervisor::adopt_running() {
  std::vector<std::int64_t> ids;
  {
    auto store = store_.lock();
    if (!store) co_return ids;
    auto all = (*store)->list_accounts(std::nullopt);
    if (!all) co_return ids;
    for (const auto& account : *all) {
      if (account.debug_port && account.profile_path) ids.push_back(account.id);
    }
  }
  std::vector<std::int64_t> adopted;
  for (const auto id : ids) {
    auto guard = co_await lock_for(id).lock();
    auto record = read(id, ProfileNeed::Required);
    if (!record) continue;
    const auto seen = co_await observe(*record);
    if (!seen.ours || !seen.pid) continue;
    if (!on_its_exit(seen, *record)) {
      // Started on another exit than the account's (changed while the application was away):
      // its pages would leave from the wrong place.
      if (auto restarted = co_await restart(*record, seen, form_of(seen)); !restarted) {
        spdlog::warn("account {} runs on another proxy and did not restart: {}", id,
                     restarted.error().display());
        continue;
      }
      adopted.push_back(id);
      continue;
    }
    set_state(id, seen.headless ? EnvironmentState::ReadyHeadless : EnvironmentState::ReadyHeaded);
    if (seen.headless) co_await book_parked(*record);
    co_await host_.keep_adopted(*record, seen);
    adopted.push_back(id);
  }
  co_return adopted;
}

asio::awaitable<Result<merxel::Account>> EnvironmentSupervisor::change_proxy(
    std::int64_t account_id, std::function<Result<merxel::Account>()> apply,
    ProxyChangeOptions options) {
  auto guard = co_await lock_for(account_id).lock();
  MERXEL_CO_TRY(const auto record, read(account_id, ProfileNeed::Optional));
  Observed seen;
  if (!record.profile.empty()) seen = co_await observe(record);
  // Whether it answers in time or not: a browser that is only slow runs on the old exit all the
  // same.
  const bool running = seen.pid.has_value();
  if (running && !seen.headless && !options.restart_window) {
    co_return fail(AppError::proxy(error_code::kProxyWindowOpen, kWindowOpen));
  }
  auto changed = co_await run_blocking(std::move(apply));
  if (!changed || !running) co_return changed;
  // Started on the exit as it is stored now.
  MERXEL_CO_TRY(const auto after, read(account_id, ProfileNeed::Required));
  MERXEL_CO_CHECK(co_await restart(after, seen, form_of(seen)));
  co_return changed;
}

asio::awaitable<void> EnvironmentSupervisor::mark_viewed(std::int64_t account_id) {
  viewing_.note_viewed(account_id);
  if (!viewing_.parked(account_id)) co_return;
  auto record = read(account_id, ProfileNeed::Required);
  if (!record || !record->stored_port) co_return;
  if (auto shown = co_await host_.set_parked(*record, false); !shown) {
    spdlog::warn("the parked environment of account {} could not be shown again: {}", account_id,
                 shown.error().display());
    // Still minimised as far as anyone knows: it stays marked, and the next look tries again.
    co_return;
  }
  viewing_.set_parked(account_id, false);
}

asio::awaitable<void> EnvironmentSupervisor::book_parked(const EnvironmentRecord& record) {
  auto minimised = co_await host_.is_parked(record);
  if (!minimised) {
    // Booked parked all the same: the first viewer then shows it, which a page that draws
    // already does not mind, while one left hidden would never be shown.
    spdlog::debug("whether account {}'s pages are minimised was not read: {}", record.id,
                  minimised.error().display());
  }
  viewing_.set_parked(record.id, !minimised || *minimised);
}

bool EnvironmentSupervisor::parkable(std::int64_t account_id) {
  return state(account_id) == EnvironmentState::ReadyHeadless && viewing_.unwatched(account_id);
}

asio::awaitable<std::vector<std::int64_t>> EnvironmentSupervisor::park_unwatched() {
  viewing_.drop_unwatched_pages();
  std::vector<std::int64_t> candidates;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, st] : states_) candidates.push_back(id);
  }
  std::vector<std::int64_t> parked_now;
  for (const auto id : candidates) {
    if (!parkable(id)) continue;
    auto guard = co_await lock_for(id).lock();
    // A start, stop or look may have come while the lock was awaited.
    if (!parkable(id)) continue;
    auto record = read(id, ProfileNeed::Required);
    if (!record || !record->stored_port) continue;
    const auto seen_before = viewing_.last_shown(id);
    if (auto done = co_await host_.set_parked(*record, true); !done) {
      spdlog::debug("the environment of account {} was not parked: {}", id, done.error().display());
      continue;
    }
    // Looked at while it was being minimised: that look found it not yet parked, so it is
    // shown again here rather than left hidden until the next look.
    if (viewing_.last_shown(id) != seen_before) {
      (void)co_await host_.set_parked(*record, false);
      continue;
    }
    viewing_.set_parked(id, true);
    parked_now.push_back(id);
  }
  co_return parked_now;
}

void EnvironmentSupervisor::start_parking_watch(TaskGroup& tasks) {
  tasks.spawn("parking watch", park_periodically(*this));
}

asio::awaitable<bool> EnvironmentSupervisor::stop_unwatched(
    std::int64_t account_id, std::optional<SteadyClock::time_point> seen_at) {
  auto guard = co_await lock_for(account_id).lock();
  // Asked for while the lock was awaited: someone looks at it now.
  if (viewing_.last_viewed(account_id) != seen_at) co_return false;
  auto record = read(account_id, ProfileNeed::Required);
  if (!record) co_return false;
  // Read the page it shows now, so that it comes back there.
  const auto seen = co_await observe(*record);
  if (!seen.ours || !seen.headless) co_return false;
  co_await stop_locked(*record);
  addresses_.resume_next_start(account_id);
  co_return true;
}

}  // namespace merxel
