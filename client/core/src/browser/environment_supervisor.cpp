#include "browser/environment_supervisor.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "account/proxy.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/face.hpp"
#include "browser/launch.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/parking.hpp"
#include "browser/process_control.hpp"
#include "browser/session_keeper.hpp"
#include "cdp/cdp.hpp"
#include "common/async_mutex.hpp"
#include "common/blocking_pool.hpp"
#include "common/local_time.hpp"
#include "common/pause.hpp"
#include "os/process.hpp"
#include "os/window.hpp"
#include "platform/platform.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kNoProfile = "账号缺少隔离环境目录";
// A cold start of Chromium takes about 1.5 s on a quiet two-core machine; a loaded one, or a
// platform page that is slow to answer, can take several times that.
constexpr auto kStartBound = 15s;
// The start is polled on one page connection, so a short period costs little and every
// millisecond after the commit is a millisecond of the switch the user waits for.
constexpr auto kStartPoll = 20ms;
// A page whose renderer is still starting answers its first evaluation late.
const CdpOptions kStartPage{.connect_timeout = 2s, .call_timeout = 3s};

// The window the user switches to from the workspace.
constexpr WindowGeometry kAppWindow{.x = 0, .y = 0, .width = 1280, .height = 800};

// What the proxy is answered when it asks; none for a proxy that asks nothing.
std::optional<ProxyCredentials> credentials_of(const std::optional<ProxySettings>& proxy) {
  if (!proxy || !proxy->username) return std::nullopt;
  return ProxyCredentials{.username = *proxy->username, .password = proxy->password.value_or("")};
}

constexpr const char* kWindowOpen = "店铺窗口正在使用，更改出口代理需要重启该窗口";

}  // namespace

struct EnvironmentSupervisor::Account {
  std::int64_t id = 0;
  std::string profile;
  std::optional<std::uint16_t> stored_port;
  std::string host;
  std::optional<std::string> home_host;
  std::string login_url;  // the platform's sign-in page, else its site
  std::string home_url;   // the platform's home page, else its site
  // What the account's browser is started with as "--proxy-server"; none without a proxy.
  std::optional<std::string> proxy_server;
};

// What answers for the account right now. `address` is set only when the browser is ours
// and one of its pages could be read.
struct EnvironmentSupervisor::Observed {
  bool ours = false;
  std::optional<std::uint32_t> pid;
  bool headless = false;
  bool app_window = false;
  // The "--proxy-server" the running browser was started with.
  std::optional<std::string> proxy_server;
  std::optional<std::string> address;
};

struct EnvironmentSupervisor::Started {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
};

EnvironmentSupervisor::EnvironmentSupervisor(Poisonable<SqliteStore>& store) : store_(store) {}

EnvironmentSupervisor::~EnvironmentSupervisor() = default;

AsyncMutex& EnvironmentSupervisor::lock_for(std::int64_t account_id) {
  MutexLock lock(mutex_);
  auto& slot = locks_[account_id];
  if (!slot) slot = std::make_unique<AsyncMutex>();
  return *slot;
}

Result<EnvironmentSupervisor::Account> EnvironmentSupervisor::read_account(std::int64_t account_id,
                                                                           ProfileNeed profile) {
  MERXEL_TRY(auto store, store_.lock());
  MERXEL_TRY(auto account, store->get_account(account_id));
  MERXEL_TRY(auto platform, store->get_platform(account.platform_id));
  // An empty path is no directory: handed to the browser it would open the user's default
  // profile, and as a process pattern it would name every process.
  if (profile == ProfileNeed::Required &&
      (!account.profile_path || account.profile_path->empty())) {
    return fail(AppError::plain(error_code::kAccountNoProfile, kNoProfile));
  }
  return Account{
      .id = account_id,
      .profile = account.profile_path.value_or(""),
      .stored_port = account.debug_port,
      .host = host_of(platform),
      .home_host = home_host_of(platform),
      .login_url = platform.login_url.value_or(platform.site_url),
      .home_url = platform.home_url.value_or(platform.site_url),
      .proxy_server =
          account.proxy ? std::optional(proxy_server_arg(*account.proxy)) : std::nullopt,
  };
}

asio::awaitable<EnvironmentSupervisor::Observed> EnvironmentSupervisor::observe(
    const Account& account) {
  Observed seen;
  if (!account.stored_port) co_return seen;
  const auto began = SteadyClock::now();
  seen.ours = co_await is_our_browser(account.profile, *account.stored_port);
  if (!seen.ours) co_return seen;
  seen.address = co_await current_url(account.host, *account.stored_port);
  seen.pid = profile_pid(account.profile);
  if (const auto line = seen.pid ? process_cmdline(*seen.pid) : std::nullopt) {
    seen.headless = has_switch(*line, "--headless");
    seen.app_window = has_switch(*line, "--app");
    seen.proxy_server = switch_value(*line, "--proxy-server");
  }
  if (seen.address) remember(account.id, *seen.address);
  spdlog::debug("account {} observed in {} ms", account.id, elapsed_ms(began));
  co_return seen;
}

std::string EnvironmentSupervisor::carried_address(const Account& account,
                                                   const std::optional<std::string>& shown) {
  if (shown && is_start_address(*shown)) return *shown;
  // The page is blank, an error page or could not be read: where the user last was.
  return last_address(account.id).value_or(account.home_url);
}

void EnvironmentSupervisor::remember(std::int64_t account_id, const std::string& address) {
  if (!is_start_address(address)) return;
  MutexLock lock(mutex_);
  addresses_[account_id] = address;
}

std::optional<std::string> EnvironmentSupervisor::last_address(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto it = addresses_.find(account_id);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

void EnvironmentSupervisor::set_state(std::int64_t account_id, EnvironmentState state) {
  // A connection kept for pictures is to the browser that runs now; a start or stop ends it.
  if (state == EnvironmentState::Starting || state == EnvironmentState::Stopping ||
      state == EnvironmentState::Stopped) {
    kept_pages_.drop(account_id);
  }
  MutexLock lock(mutex_);
  states_[account_id] = state;
  // Any start or stop leaves a browser that was never minimised, or none.
  if (state != EnvironmentState::ReadyHeadless) parked_.erase(account_id);
}

EnvironmentState EnvironmentSupervisor::state(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto it = states_.find(account_id);
  return it == states_.end() ? EnvironmentState::Stopped : it->second;
}

asio::awaitable<void> EnvironmentSupervisor::stop_locked(const Account& account) {
  set_state(account.id, EnvironmentState::Stopping);
  const auto began = SteadyClock::now();
  co_await shutdown_browser(browsers_, account.id, account.stored_port, account.profile);
  spdlog::debug("browser of account {} stopped in {} ms", account.id, elapsed_ms(began));
  set_state(account.id, EnvironmentState::Stopped);
}

// Ready: the browser answers on the port it wrote and its page has committed an address.
// Until then a page listed with the start address still reads "about:blank", and that is what
// a switch made now would carry. The port and that address, or why the start failed.
asio::awaitable<Result<std::pair<std::uint16_t, std::string>>> EnvironmentSupervisor::until_ready(
    const Account& account, bool window, const SessionNeeds* needs, const std::string& address) {
  std::optional<std::uint16_t> answering;  // the port, once the browser there is ours
  std::optional<Cdp> page;                 // one connection, asked until the page commits
  const auto began = SteadyClock::now();
  long long answering_ms = 0, page_ms = 0;  // when each step was first reached, for the log
  const auto until = began + kStartBound;
  while (SteadyClock::now() < until) {
    if (recorded_exited(browsers_, account.id)) {
      co_return fail(AppError::browser(error_code::kBrowserExitedAtStart, "浏览器启动后立即退出"));
    }
    if (!answering) {
      if (auto active = read_active_port(account.profile);
          active && co_await is_our_browser(account.profile, active->port)) {
        answering = active->port;
        answering_ms = elapsed_ms(began);
        if (needs) co_await spawn_session_keeper(account, *answering, *needs, address);
      }
    }
    if (answering && !page) {
      if (auto ws = co_await page_ws(*answering, account.host)) {
        if (auto connected = co_await Cdp::connect(*ws, kStartPage)) {
          page.emplace(std::move(*connected));
          if (page_ms == 0) page_ms = elapsed_ms(began);
        }
      }
    }
    if (page) {
      auto shown = co_await shown_address(*page);
      if (shown && is_committed_address(*shown)) {
        if (window) co_await keep_window_face(*page);
        spdlog::debug(
            "account {}: DevTools ours after {} ms, page after {} ms, committed after {} ms",
            account.id, answering_ms, page_ms, elapsed_ms(began));
        std::pair<std::uint16_t, std::string> ready{*answering, std::move(*shown)};
        co_return ready;
      }
      // A page that stopped answering may have been replaced: the next round picks again.
      if (!shown) page.reset();
    }
    co_await pause_for(kStartPoll);
  }
  co_return fail(AppError::browser(error_code::kBrowserStartTimeout, "启动超时"));
}

asio::awaitable<void> EnvironmentSupervisor::keep_window_face(Cdp& page) {
  auto version = co_await page.call("Browser.getVersion", nlohmann::json::object());
  if (!version) {
    spdlog::warn("the window's browser did not name its version: {}", version.error().display());
    co_return;
  }
  const auto number = version_in(version->value("product", ""));
  nlohmann::json params = {
      {"expression", kFaceScript}, {"returnByValue", true}, {"awaitPromise", true}};
  auto read = co_await page.call("Runtime.evaluate", std::move(params));
  std::optional<BrowserFace> face;
  if (read && number && read->contains("result")) {
    face = face_from_page((*read)["result"].value("value", nlohmann::json()), *number);
  }
  if (!face) {
    spdlog::warn("the window did not show what its browser tells a site");
    co_return;
  }
  auto store = store_.lock();
  if (!store) co_return;
  if (auto kept = store_face(**store, *face); !kept) {
    spdlog::warn("the window's face was not kept: {}", kept.error().display());
  }
}

void EnvironmentSupervisor::set_task_spawner(TaskSpawner spawner) {
  MutexLock lock(mutex_);
  spawner_ = std::move(spawner);
}

void EnvironmentSupervisor::set_proxy_source(ProxySource source) {
  MutexLock lock(mutex_);
  proxy_source_ = std::move(source);
}

asio::awaitable<Result<std::optional<ProxySettings>>> EnvironmentSupervisor::account_proxy(
    std::int64_t account_id) {
  ProxySource source;
  {
    MutexLock lock(mutex_);
    source = proxy_source_;
  }
  if (!source) co_return std::optional<ProxySettings>();
  // The password may sit in the keychain, which can ask the person to unlock it.
  co_return co_await run_blocking(std::bind(std::move(source), account_id));
}

asio::awaitable<void> EnvironmentSupervisor::spawn_session_keeper(const Account& account,
                                                                  std::uint16_t port,
                                                                  SessionNeeds needs,
                                                                  std::string first_address) {
  auto task = keep_session(account.profile, port, std::move(needs), std::move(first_address));
  TaskSpawner spawner;
  {
    MutexLock lock(mutex_);
    spawner = spawner_;
  }
  if (spawner) {
    spawner("session of account " + std::to_string(account.id), std::move(task));
  } else {
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
  }
}

asio::awaitable<std::optional<BrowserFace>> EnvironmentSupervisor::headless_face() {
  auto binary = find_chromium();
  if (!binary) co_return std::nullopt;
  auto version = co_await installed_version(binary->path);
  if (!version) co_return std::nullopt;
  std::optional<BrowserFace> face;
  {
    auto store = store_.lock();
    if (!store) co_return std::nullopt;
    auto kept = stored_face(**store, *version);
    if (!kept) spdlog::warn("the kept face was not read: {}", kept.error().display());
    if (kept && *kept) face = **kept;
  }
  if (!face) {
    // No window of this version has run yet: what one would show on this desktop.
    auto screen = desktop_screen();
    if (!screen) spdlog::debug("no desktop to take the screen from: {}", screen.error());
    face = derived_face(*version, screen ? std::optional(*screen) : std::nullopt,
                        kStandardWindowWidth, kStandardWindowHeight);
  }
  // A face kept before windows told their client hints, or none kept: the browser's own.
  if (face->metadata.empty()) face->metadata = co_await installed_hints(binary->path);
  co_return face;
}

asio::awaitable<Result<EnvironmentSupervisor::Started>> EnvironmentSupervisor::start(
    const Account& account, const std::string& url, BrowserForm form) {
  // An exit that cannot be read (the keychain refused) starts nothing: never direct instead.
  auto proxy = co_await account_proxy(account.id);
  if (!proxy) co_return fail(std::move(proxy.error()));
  set_state(account.id, EnvironmentState::Starting);
  const auto began = SteadyClock::now();
  // The browser picks its own port (0) and names it in the profile: no other process can be
  // handed the same port between a pick and the bind, and the file proves the browser ours.
  forget_active_port(account.profile);
  std::optional<BrowserFace> face;
  if (form == BrowserForm::Headless) face = co_await headless_face();
  // Client hints beyond the switches' need the face kept over DevTools, and proxy credentials
  // are answered there: the browser starts blank and is sent to its page once they are on it.
  SessionNeeds needs;
  if (face && !face->metadata.empty()) needs.face = *face;
  needs.proxy = credentials_of(*proxy);
  const LaunchOptions options{
      .form = form,
      .face = face ? &*face : nullptr,
      .proxy = *proxy ? &**proxy : nullptr,
      .window = kAppWindow,
  };
  auto child = launch(account.profile, needs.any() ? "about:blank" : url, options);
  if (!child) {
    set_state(account.id, EnvironmentState::Stopped);
    co_return fail(std::move(child.error()));
  }
  const std::uint32_t pid = child->pid();
  record_browser(browsers_, account.id, std::move(*child));

  auto ready = co_await until_ready(account, form != BrowserForm::Headless,
                                    needs.any() ? &needs : nullptr, url);
  if (!ready) {
    spdlog::warn("browser of account {} not ready: {}", account.id, ready.error().message());
    Account started = account;
    if (auto active = read_active_port(account.profile)) started.stored_port = active->port;
    co_await stop_locked(started);
    co_return fail(std::move(ready.error()));
  }
  const std::uint16_t port = ready->first;
  const std::string shown = ready->second;
  record_browser_executable(account.profile);
  spdlog::debug("browser of account {} ready in {} ms", account.id, elapsed_ms(began));
  remember(account.id, shown);
  {
    MutexLock lock(mutex_);
    resume_.erase(account.id);
  }
  set_state(account.id, form == BrowserForm::Headless ? EnvironmentState::ReadyHeadless
                                                      : EnvironmentState::ReadyHeaded);
  {
    MERXEL_CO_TRY(auto store, store_.lock());
    // After a launch the browser keeps running and stays recorded whatever the store says.
    if (auto saved = store->set_debug_port(account.id, port); !saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  co_return Started{pid, port};
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::restart(const Account& account,
                                                                       const Observed& observed,
                                                                       BrowserForm form) {
  const std::string url = carried_address(account, observed.address);
  co_await stop_locked(account);
  MERXEL_CO_TRY(const auto started, co_await start(account, url, form));
  co_return LaunchedWindow{started.pid, started.port, url};
}

bool EnvironmentSupervisor::running_headless(const Observed& observed) {
  return observed.ours && observed.pid && observed.headless;
}

BrowserForm EnvironmentSupervisor::form_of(const Observed& observed) {
  if (observed.headless) return BrowserForm::Headless;
  return observed.app_window ? BrowserForm::AppWindow : BrowserForm::StandardWindow;
}

std::optional<std::uint32_t> EnvironmentSupervisor::bring_forward(const Account& account,
                                                                  const Observed& observed) {
  auto pid = recorded_pid(browsers_, account.id);
  if (!pid) pid = observed.pid;
  if (pid) (void)set_window_visible(*pid, true);
  set_state(account.id, EnvironmentState::ReadyHeaded);
  return pid;
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::fresh_window(
    const Account& account, const std::string& url) {
  co_await stop_locked(account);
  MERXEL_CO_TRY(const auto started, co_await start(account, url, BrowserForm::StandardWindow));
  co_return LaunchedWindow{started.pid, started.port, url};
}

asio::awaitable<Result<std::uint16_t>> EnvironmentSupervisor::ensure_headless(
    std::int64_t account_id, PageFor use) {
  if (use == PageFor::Viewer) co_await mark_viewed(account_id);
  auto guard = co_await lock_for(account_id).lock();
  auto account = read_account(account_id, ProfileNeed::Required);
  if (!account) co_return fail(std::move(account.error()));
  const auto seen = co_await observe(*account);
  if (seen.address && seen.headless) {
    set_state(account_id, EnvironmentState::ReadyHeadless);
    co_return *account->stored_port;
  }
  const std::string url = seen.ours ? carried_address(*account, seen.address)
                                    : resume_address(*account, account->home_url);
  co_await stop_locked(*account);
  MERXEL_CO_TRY(const auto started, co_await start(*account, url, BrowserForm::Headless));
  co_return started.port;
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::show_headed(
    std::int64_t account_id) {
  auto guard = co_await lock_for(account_id).lock();
  auto account = read_account(account_id, ProfileNeed::Required);
  if (!account) co_return fail(std::move(account.error()));
  const auto seen = co_await observe(*account);
  // A busy headless browser may not tell its page in time; it is still ours and running, and
  // becomes the window on the page it was last seen on.
  if (running_headless(seen)) co_return co_await restart(*account, seen, BrowserForm::AppWindow);
  if (seen.address) {
    // Already a window: only brought forward.
    const auto pid = bring_forward(*account, seen);
    co_return LaunchedWindow{pid.value_or(0), *account->stored_port, *seen.address};
  }
  // Not running, or not answering: a fresh standard window on the home page (or the page the
  // budget stopped it on).
  co_return co_await fresh_window(*account, resume_address(*account, account->home_url));
}

asio::awaitable<Result<LaunchedWindow>> EnvironmentSupervisor::open_login(std::int64_t account_id) {
  auto guard = co_await lock_for(account_id).lock();
  auto account = read_account(account_id, ProfileNeed::Required);
  if (!account) co_return fail(std::move(account.error()));
  const auto seen = co_await observe(*account);
  // A headless browser has no window to sign in through: it becomes one, on the same page.
  if (running_headless(seen)) co_return co_await restart(*account, seen, BrowserForm::AppWindow);
  if (seen.address) {
    // The user may be signing in there already: reused as it is, only brought forward.
    bring_forward(*account, seen);
    co_return LaunchedWindow{0, *account->stored_port, account->login_url};
  }
  co_return co_await fresh_window(*account, account->login_url);
}

asio::awaitable<void> EnvironmentSupervisor::stop(std::int64_t account_id) {
  auto guard = co_await lock_for(account_id).lock();
  auto account = read_account(account_id, ProfileNeed::Required);
  if (!account) co_return;
  co_await stop_locked(*account);
}

Result<PageTarget> EnvironmentSupervisor::stored_target(std::int64_t account_id) {
  MERXEL_TRY(auto account, read_account(account_id, ProfileNeed::Optional));
  return PageTarget{.port = account.stored_port,
                    .ours = false,
                    .host = account.host,
                    .home_host = account.home_host,
                    .profile = account.profile};
}

asio::awaitable<Result<PageTarget>> EnvironmentSupervisor::page_target(std::int64_t account_id,
                                                                       PageFor use) {
  if (use == PageFor::Viewer) co_await mark_viewed(account_id);
  auto target = stored_target(account_id);
  if (target && target->port) {
    target->ours = co_await is_our_browser(target->profile, *target->port);
  }
  co_return target;
}

std::string EnvironmentSupervisor::resume_address(const Account& account,
                                                  const std::string& fallback) {
  {
    MutexLock lock(mutex_);
    if (!resume_.contains(account.id)) return fallback;
  }
  return last_address(account.id).value_or(fallback);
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
    auto account = read_account(id, ProfileNeed::Required);
    if (!account) continue;
    const auto seen = co_await observe(*account);
    if (!seen.ours || !seen.pid) continue;
    if (seen.proxy_server != account->proxy_server) {
      // Started on another exit than the account's (changed while the application was away):
      // its pages would leave from the wrong place.
      auto restarted = co_await restart(*account, seen, form_of(seen));
      if (!restarted) {
        spdlog::warn("account {} runs on another proxy and did not restart: {}", id,
                     restarted.error().display());
        continue;
      }
      adopted.push_back(id);
      continue;
    }
    set_state(id, seen.headless ? EnvironmentState::ReadyHeadless : EnvironmentState::ReadyHeaded);
    // What was kept over DevTools ended with the earlier run: its pages lost their face, and
    // its proxy's challenges go unanswered.
    if (auto needs = co_await adopted_needs(*account, seen); needs.any()) {
      co_await spawn_session_keeper(*account, *account->stored_port, std::move(needs), {});
    }
    adopted.push_back(id);
  }
  co_return adopted;
}

asio::awaitable<SessionNeeds> EnvironmentSupervisor::adopted_needs(const Account& account,
                                                                   const Observed& observed) {
  SessionNeeds needs;
  if (observed.headless) {
    if (auto face = co_await headless_face(); face && !face->metadata.empty()) needs.face = *face;
  }
  if (account.proxy_server) {
    auto proxy = co_await account_proxy(account.id);
    if (!proxy) {
      spdlog::warn("the proxy credentials of account {} were not read: {}", account.id,
                   proxy.error().display());
    } else {
      needs.proxy = credentials_of(*proxy);
    }
  }
  co_return needs;
}

asio::awaitable<Result<merxel::Account>> EnvironmentSupervisor::change_proxy(
    std::int64_t account_id, std::function<Result<merxel::Account>()> apply,
    ProxyChangeOptions options) {
  auto guard = co_await lock_for(account_id).lock();
  auto account = read_account(account_id, ProfileNeed::Optional);
  if (!account) co_return fail(std::move(account.error()));
  Observed seen;
  if (!account->profile.empty()) seen = co_await observe(*account);
  const bool running = seen.ours && seen.pid;
  if (running && !seen.headless && !options.restart_window) {
    co_return fail(AppError::proxy(error_code::kProxyWindowOpen, kWindowOpen));
  }
  auto changed = co_await run_blocking(std::move(apply));
  if (!changed || !running) co_return changed;
  auto restarted = co_await restart(*account, seen, form_of(seen));
  if (!restarted) co_return fail(std::move(restarted.error()));
  co_return changed;
}

void EnvironmentSupervisor::note_viewed(std::int64_t account_id) {
  MutexLock lock(mutex_);
  viewed_at_[account_id] = SteadyClock::now();
}

asio::awaitable<void> EnvironmentSupervisor::mark_viewed(std::int64_t account_id) {
  note_viewed(account_id);
  if (!parked(account_id)) co_return;
  auto account = read_account(account_id, ProfileNeed::Required);
  if (!account || !account->stored_port) co_return;
  if (auto shown = co_await set_parked(account->profile, *account->stored_port, false); !shown) {
    spdlog::warn("the parked environment of account {} could not be shown again: {}", account_id,
                 shown.error().display());
    // Still minimised as far as anyone knows: it stays marked, and the next look tries again.
    co_return;
  }
  MutexLock lock(mutex_);
  parked_.erase(account_id);
}

asio::awaitable<Result<std::string>> EnvironmentSupervisor::picture(std::int64_t account_id,
                                                                    PictureOptions options) {
  co_await mark_viewed(account_id);
  MERXEL_CO_TRY(auto account, read_account(account_id, ProfileNeed::Optional));
  if (!account.stored_port) co_return fail(not_started());
  // Named, not braced in the call: g++ 12 destroys a braced temporary argument of a co_await
  // twice.
  KeptPageTarget target{
      .port = *account.stored_port, .profile = account.profile, .host = account.host};
  co_return co_await kept_pages_.picture(account_id, std::move(target), options);
}

void EnvironmentSupervisor::drop_kept_pages() {
  kept_pages_.drop_all();
}

bool EnvironmentSupervisor::parked(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  return parked_.contains(account_id);
}

asio::awaitable<std::vector<std::int64_t>> EnvironmentSupervisor::park_unwatched(
    std::function<bool(std::int64_t)> watched) {
  std::chrono::milliseconds window;
  {
    MutexLock lock(mutex_);
    window = watch_window_;
  }
  kept_pages_.drop_unused_since(SteadyClock::now() - window);
  const auto unwatched = [this](std::int64_t id) {
    MutexLock lock(mutex_);
    auto st = states_.find(id);
    if (st == states_.end() || st->second != EnvironmentState::ReadyHeadless) return false;
    if (parked_.contains(id)) return false;
    auto seen = viewed_at_.find(id);
    return seen == viewed_at_.end() || SteadyClock::now() - seen->second >= watch_window_;
  };
  std::vector<std::int64_t> candidates;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, st] : states_) candidates.push_back(id);
  }
  std::vector<std::int64_t> parked_now;
  for (const auto id : candidates) {
    if (!unwatched(id) || (watched && watched(id))) continue;
    auto guard = co_await lock_for(id).lock();
    // A start, stop or look may have come while the lock was awaited.
    if (!unwatched(id)) continue;
    auto account = read_account(id, ProfileNeed::Required);
    if (!account || !account->stored_port) continue;
    const auto seen_before = last_viewed(id);
    if (auto done = co_await set_parked(account->profile, *account->stored_port, true); !done) {
      spdlog::debug("the environment of account {} was not parked: {}", id, done.error().display());
      continue;
    }
    // Looked at while it was being minimised: that look found it not yet parked, so it is
    // shown again here rather than left hidden until the next look.
    if (last_viewed(id) != seen_before) {
      (void)co_await set_parked(account->profile, *account->stored_port, false);
      continue;
    }
    MutexLock lock(mutex_);
    parked_.insert(id);
    parked_now.push_back(id);
  }
  co_return parked_now;
}

void EnvironmentSupervisor::set_watch_window(std::chrono::milliseconds window) {
  MutexLock lock(mutex_);
  watch_window_ = window;
}

std::optional<SteadyClock::time_point> EnvironmentSupervisor::last_viewed(
    std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto it = viewed_at_.find(account_id);
  if (it == viewed_at_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<bool> EnvironmentSupervisor::stop_for_budget(
    std::int64_t account_id, std::optional<SteadyClock::time_point> seen_at) {
  auto guard = co_await lock_for(account_id).lock();
  // Asked for while the lock was awaited: someone looks at it now.
  if (last_viewed(account_id) != seen_at) co_return false;
  auto account = read_account(account_id, ProfileNeed::Required);
  if (!account) co_return false;
  // Read the page it shows now, so that it comes back there.
  const auto seen = co_await observe(*account);
  if (!seen.ours || !seen.headless) co_return false;
  co_await stop_locked(*account);
  MutexLock lock(mutex_);
  resume_.insert(account_id);
  co_return true;
}

asio::awaitable<std::vector<BudgetStop>> EnvironmentSupervisor::enforce_memory_budget(
    std::uint64_t budget_bytes, std::function<bool(std::int64_t)> watched) {
  std::vector<BudgetStop> stopped;
  if (budget_bytes == 0) co_return stopped;
  std::set<std::int64_t> tried;
  for (;;) {
    auto running = co_await usage();
    if (!running) break;
    std::vector<BudgetEntry> entries;
    BudgetViews views;
    for (const auto& one : *running) {
      entries.push_back(
          {.account_id = one.account_id, .headless = one.headless, .pss_bytes = one.pss_bytes});
      if (watched && watched(one.account_id)) views.watched.insert(one.account_id);
    }
    {
      MutexLock lock(mutex_);
      views.viewed_at = viewed_at_;
      views.watch_window = watch_window_;
    }
    views.now = SteadyClock::now();
    const auto plan = choose_budget_stops(entries, views, budget_bytes, tried);
    if (plan.empty()) {
      std::uint64_t total = 0;
      for (const auto& one : entries) total += one.pss_bytes;
      if (total > budget_bytes) {
        spdlog::info("memory budget exceeded, but every environment is watched or headed");
      }
      break;
    }
    for (const auto& stop : plan) {
      tried.insert(stop.account_id);
      auto at = views.viewed_at.find(stop.account_id);
      const auto seen_at = at == views.viewed_at.end() ? std::nullopt : std::optional(at->second);
      // One that someone looked at meanwhile stays, and the plan made without it is measured
      // again.
      if (!co_await stop_for_budget(stop.account_id, seen_at)) break;
      stopped.push_back(stop);
    }
  }
  co_return stopped;
}

}  // namespace merxel
