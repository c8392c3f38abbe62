#include "browser/browser_start.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <utility>

#include "account/proxy.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/face.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/parking.hpp"
#include "browser/process_control.hpp"
#include "browser/session_keeper.hpp"
#include "cdp/cdp.hpp"
#include "common/blocking_pool.hpp"
#include "common/local_time.hpp"
#include "common/pause.hpp"
#include "common/task_group.hpp"
#include "os/window.hpp"
#include "proxy/account_proxies.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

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

// The account's exit with its password. The password may sit in the keychain, which can ask
// the person to unlock it: run off the runtime's threads.
asio::awaitable<Result<std::optional<ProxySettings>>> account_proxy(AccountProxies& proxies,
                                                                    std::int64_t account_id) {
  co_return co_await run_blocking([&proxies, account_id] { return proxies.resolve(account_id); });
}

// Keeps `needs` on the browser while it runs; one whose keeper cannot be mended is handed to
// `unkept`, since its pages would run on without what it keeps.
asio::awaitable<void> keep_or_hand_over(std::string profile, std::uint16_t port, SessionNeeds needs,
                                        std::string first_address, UnkeptHandler unkept) {
  const auto account_id = needs.account_id;
  const bool unmended =
      co_await keep_session(std::move(profile), port, std::move(needs), std::move(first_address));
  if (unmended && unkept) co_await unkept(account_id, port);
}

// Keeps `needs` on the account's browser at `port` while it runs (browser/session_keeper.hpp).
void spawn_session_keeper(TaskGroup& tasks, const EnvironmentRecord& record, std::uint16_t port,
                          SessionNeeds needs, std::string first_address,
                          const UnkeptHandler& unkept) {
  tasks.spawn(
      "session of account " + std::to_string(record.id),
      keep_or_hand_over(record.profile, port, std::move(needs), std::move(first_address), unkept));
}

// A window's start keeps what the window tells a site, for the headless starts after it.
asio::awaitable<void> keep_window_face(Poisonable<SqliteStore>& store, Cdp& page) {
  auto binary = find_chromium();
  if (!binary) co_return;
  // Read where the window's own pages cannot reach, and held against the installed browser.
  auto face = co_await read_window_face(page, binary->path);
  if (!face) {
    spdlog::warn("the window did not show what its browser tells a site");
    co_return;
  }
  auto locked = store.lock();
  if (!locked) co_return;
  if (auto kept = store_face(**locked, *face); !kept) {
    spdlog::warn("the window's face was not kept: {}", kept.error().display());
  }
}

// What a headless start shows: the last window's of the installed browser version, else what
// a window of it would show on this desktop; nothing when the browser names no version.
asio::awaitable<std::optional<BrowserFace>> headless_face(Poisonable<SqliteStore>& store) {
  auto binary = find_chromium();
  if (!binary) co_return std::nullopt;
  auto version = co_await installed_version(binary->path);
  if (!version) co_return std::nullopt;
  std::optional<BrowserFace> face;
  {
    auto locked = store.lock();
    if (!locked) co_return std::nullopt;
    auto kept = stored_face(**locked, *version);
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

// What the launch was asked for besides the record.
struct Launching {
  Poisonable<SqliteStore>& store;
  BrowserTable& browsers;
  TaskGroup& tasks;
  bool window = false;
  // Kept on the browser over DevTools as soon as it answers. With needs of a start's (see
  // SessionNeeds::any), the browser started blank, and its page is then sent to `address`.
  const SessionNeeds& needs;
  std::string address;
  const UnkeptHandler& unkept;
};

// Until the page lists with the start address it still reads "about:blank", and that is what a
// switch made now would carry. The port and the committed address, or why the start failed.
asio::awaitable<Result<std::pair<std::uint16_t, std::string>>> until_ready(
    const EnvironmentRecord& record, const Launching& launching) {
  std::optional<std::uint16_t> answering;  // the port, once the browser there is ours
  std::optional<Cdp> page;                 // one connection, asked until the page commits
  const auto began = SteadyClock::now();
  long long answering_ms = 0, page_ms = 0;  // when each step was first reached, for the log
  const auto until = began + kStartBound;
  while (SteadyClock::now() < until) {
    if (recorded_exited(launching.browsers, record.id)) {
      co_return fail(AppError::browser(error_code::kBrowserExitedAtStart, "浏览器启动后立即退出"));
    }
    if (!answering) {
      if (auto active = read_active_port(record.profile);
          active && co_await is_our_browser(record.profile, active->port)) {
        answering = active->port;
        answering_ms = elapsed_ms(began);
        spawn_session_keeper(launching.tasks, record, *answering, launching.needs,
                             launching.needs.any() ? launching.address : std::string(),
                             launching.unkept);
      }
    }
    if (answering && !page) {
      if (auto ws = co_await page_ws(*answering, record.host)) {
        if (auto connected = co_await Cdp::connect(*ws, kStartPage)) {
          page.emplace(std::move(*connected));
          if (page_ms == 0) page_ms = elapsed_ms(began);
        }
      }
    }
    if (page) {
      auto shown = co_await shown_address(*page);
      if (shown && is_committed_address(*shown)) {
        if (launching.window) co_await keep_window_face(launching.store, *page);
        spdlog::debug(
            "account {}: DevTools ours after {} ms, page after {} ms, committed after {} ms",
            record.id, answering_ms, page_ms, elapsed_ms(began));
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

}  // namespace

asio::awaitable<Result<Started>> start_browser(const EnvironmentRecord& record, StartPlan plan,
                                               Poisonable<SqliteStore>& store,
                                               BrowserTable& browsers, TaskGroup& tasks,
                                               AccountProxies& proxies, PageDialogs& dialogs,
                                               const UnkeptHandler& unkept) {
  // An exit that cannot be read (the keychain refused) starts nothing: never direct instead.
  MERXEL_CO_TRY(const auto proxy, co_await account_proxy(proxies, record.id));
  const auto began = SteadyClock::now();
  // The browser picks its own port (0) and names it in the profile: no other process can be
  // handed the same port between a pick and the bind, and the file proves the browser ours.
  forget_active_port(record.profile);
  std::optional<BrowserFace> face;
  if (plan.form == BrowserForm::Headless) face = co_await headless_face(store);
  // Client hints beyond the switches' need the face kept over DevTools, and proxy credentials
  // are answered there: the browser starts blank and is sent to its page once they are on it.
  SessionNeeds needs;
  if (face && !face->metadata.empty()) needs.face = *face;
  needs.proxy = credentials_of(proxy);
  needs.account_id = record.id;
  if (plan.form == BrowserForm::Headless) needs.dialogs = &dialogs;
  const LaunchOptions options{
      .form = plan.form,
      .face = face ? &*face : nullptr,
      .proxy = proxy ? &*proxy : nullptr,
      .window = kAppWindow,
  };
  MERXEL_CO_TRY(auto child,
                launch(record.profile, needs.any() ? "about:blank" : plan.url, options));
  const std::uint32_t pid = child.pid();
  record_browser(browsers, record.id, std::move(child));

  const Launching launching{.store = store,
                            .browsers = browsers,
                            .tasks = tasks,
                            .window = plan.form != BrowserForm::Headless,
                            .needs = needs,
                            .address = plan.url,
                            .unkept = unkept};
  auto ready = co_await until_ready(record, launching);
  if (!ready) {
    spdlog::warn("browser of account {} not ready: {}", record.id, ready.error().message());
    std::optional<std::uint16_t> port = record.stored_port;
    if (auto active = read_active_port(record.profile)) port = active->port;
    co_await shutdown_browser(browsers, record.id, port, record.profile);
    co_return fail(std::move(ready.error()));
  }
  record_browser_executable(record.profile);
  spdlog::debug("browser of account {} ready in {} ms", record.id, elapsed_ms(began));
  co_return Started{.pid = pid, .port = ready->first, .shown = std::move(ready->second)};
}

ChromiumHost::ChromiumHost(Poisonable<SqliteStore>& store, TaskGroup& tasks,
                           AccountProxies& proxies)
    : store_(store), tasks_(tasks), proxies_(proxies) {}

asio::awaitable<Observed> ChromiumHost::observe(const EnvironmentRecord& record) {
  co_return co_await observe_environment(record);
}

asio::awaitable<Result<Started>> ChromiumHost::start(const EnvironmentRecord& record,
                                                     StartPlan plan) {
  co_return co_await start_browser(record, std::move(plan), store_, browsers_, tasks_, proxies_,
                                   dialogs_, unkept_);
}

asio::awaitable<void> ChromiumHost::stop(const EnvironmentRecord& record) {
  const auto began = SteadyClock::now();
  co_await shutdown_browser(browsers_, record.id, record.stored_port, record.profile);
  spdlog::debug("browser of account {} stopped in {} ms", record.id, elapsed_ms(began));
}

std::optional<std::uint32_t> ChromiumHost::bring_forward(const EnvironmentRecord& record,
                                                         const Observed& observed) {
  auto pid = recorded_pid(browsers_, record.id);
  if (!pid) pid = observed.pid;
  if (pid) (void)set_window_visible(*pid, true);
  return pid;
}

asio::awaitable<Status> ChromiumHost::set_parked(const EnvironmentRecord& record, bool parked) {
  if (!record.stored_port) co_return fail(not_started());
  co_return co_await merxel::set_parked(record.profile, *record.stored_port, parked);
}

asio::awaitable<Result<bool>> ChromiumHost::is_parked(const EnvironmentRecord& record) {
  if (!record.stored_port) co_return fail(not_started());
  co_return co_await merxel::is_parked(record.profile, *record.stored_port);
}

asio::awaitable<void> ChromiumHost::keep_adopted(const EnvironmentRecord& record,
                                                 const Observed& observed) {
  SessionNeeds needs{.account_id = record.id};
  if (observed.headless) {
    needs.dialogs = &dialogs_;
    if (auto face = co_await headless_face(store_); face && !face->metadata.empty()) {
      needs.face = *face;
    }
  }
  if (record.proxy_server) {
    auto proxy = co_await account_proxy(proxies_, record.id);
    if (!proxy) {
      spdlog::warn("the proxy credentials of account {} were not read: {}", record.id,
                   proxy.error().display());
    } else {
      needs.proxy = credentials_of(*proxy);
    }
  }
  // Its pages lost their face, its proxy's challenges go unanswered and its dialogs untold.
  if (record.stored_port) {
    spawn_session_keeper(tasks_, record, *record.stored_port, std::move(needs), {}, unkept_);
  }
}

}  // namespace merxel
