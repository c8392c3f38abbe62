#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/environment.hpp"
#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "commands/command.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kNoProfile = "账号缺少隔离环境目录";

struct Environment {
  Account account;
  Platform platform;
  std::string host;
  std::optional<std::string> home_host;
};

// Reads the account and its platform under the store lock, released before anything else.
std::expected<Environment, std::string> read_environment(AppState& state,
                                                         std::int64_t account_id) {
  auto store = state.store.lock();
  if (!store) return std::unexpected(store.error());
  auto account = (*store)->get_account(account_id);
  if (!account) return std::unexpected(to_err(account.error()));
  auto platform = (*store)->get_platform(account->platform_id);
  if (!platform) return std::unexpected(to_err(platform.error()));
  std::string host = host_of(*platform);
  auto home_host = home_host_of(*platform);
  return Environment{std::move(*account), std::move(*platform), std::move(host),
                     std::move(home_host)};
}

// The account's profile directory. An empty path is no directory: handed to the browser it
// would open the user's default profile, and as a process pattern it would name every process.
std::optional<std::string> profile_of(const Account& account) {
  if (!account.profile_path || account.profile_path->empty()) return std::nullopt;
  return account.profile_path;
}

std::string home_or_site(const Platform& p) { return p.home_url.value_or(p.site_url); }

std::expected<void, std::string> save_port(AppState& state, std::int64_t account_id,
                                           std::uint16_t port) {
  auto store = state.store.lock();
  if (!store) return std::unexpected(store.error());
  if (auto saved = (*store)->set_debug_port(account_id, port); !saved) {
    return std::unexpected(to_err(saved.error()));
  }
  return {};
}

Json launched_window(std::uint32_t pid, std::uint16_t port, const std::string& url) {
  Json j = Json::object();
  j["pid"] = pid;
  j["port"] = port;
  j["url"] = url;
  return j;
}

struct Started {
  std::uint32_t pid;
  std::uint16_t port;
};

enum class Shape { Headless, StandardWindow, AppWindow };

// Picks a port, starts the browser in the given shape, records it and stores the port. After
// a successful launch the browser keeps running and stays recorded whatever happens next.
std::expected<Started, std::string> start_browser(AppState& state, std::int64_t account_id,
                                                  const std::string& profile,
                                                  const std::string& url, Shape shape) {
  auto port = pick_free_port();
  if (!port) return std::unexpected(to_err(port.error()));
  auto child = shape == Shape::AppWindow
                   ? launch_window(profile, url, *port, 0, 0, 1280, 800)
                   : launch_mode(profile, url, *port, shape == Shape::Headless);
  if (!child) return std::unexpected(to_err(child.error()));
  const std::uint32_t pid = child->pid();
  record_browser(state.browsers, account_id, std::move(*child));
  if (auto saved = save_port(state, account_id, *port); !saved) {
    return std::unexpected(saved.error());
  }
  return Started{pid, *port};
}

asio::awaitable<Outcome> open_login_window(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto env = read_environment(state, account_id);
  if (!env) co_return std::unexpected(env.error());
  const std::string start_url = env->platform.login_url.value_or(env->platform.site_url);

  if (auto port = env->account.debug_port) {
    auto current = co_await status(env->host, env->home_host, *port);
    // Whatever its form, a browser that lists pages is reused as it is.
    if (current.running) co_return launched_window(0, *port, start_url);
  }
  auto profile = profile_of(env->account);
  if (!profile) co_return std::unexpected(std::string(kNoProfile));

  auto started = start_browser(state, account_id, *profile, start_url, Shape::StandardWindow);
  if (!started) co_return std::unexpected(started.error());
  co_await pause_for(600ms);
  co_return launched_window(started->pid, started->port, start_url);
}

asio::awaitable<Outcome> login_status(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto env = read_environment(state, account_id);
  if (!env) co_return std::unexpected(env.error());
  auto current = co_await status(env->host, env->home_host, env->account.debug_port);
  if (current.logged_in) {
    // Marking is a side effect of polling; a failure here must not hide the status.
    if (auto store = state.store.lock()) (void)(*store)->mark_logged_in(account_id);
  }
  co_return to_json(current);
}

// Makes sure the account's browser runs headless; its port.
asio::awaitable<std::expected<std::uint16_t, std::string>> launch_embed(AppState& state,
                                                                        std::int64_t account_id) {
  auto env = read_environment(state, account_id);
  if (!env) co_return std::unexpected(env.error());
  auto profile = profile_of(env->account);
  if (!profile) co_return std::unexpected(std::string(kNoProfile));
  const auto port = env->account.debug_port;

  std::optional<std::string> shown;
  if (port) {
    shown = co_await current_url(env->host, *port);
    if (shown) {
      auto pid = profile_pid(*profile);
      if (pid && is_headless(*pid)) co_return *port;
    }
  }
  const std::string start_url = shown.value_or(home_or_site(env->platform));

  co_await shutdown_browser(state.browsers, account_id, port, *profile);
  co_await pause_for(400ms);
  auto started = start_browser(state, account_id, *profile, start_url, Shape::Headless);
  if (!started) co_return std::unexpected(started.error());
  co_await pause_for(1200ms);
  co_return started->port;
}

asio::awaitable<Outcome> embed_browser(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto port = co_await launch_embed(state, account_id);
  if (!port) co_return std::unexpected(port.error());
  co_return Json(*port);
}

asio::awaitable<Outcome> detach_browser(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto env = read_environment(state, account_id);
  if (!env) co_return std::unexpected(env.error());
  auto profile = profile_of(env->account);
  if (!profile) co_return std::unexpected(std::string(kNoProfile));
  const auto port = env->account.debug_port;

  std::optional<std::string> shown;
  if (port) shown = co_await current_url(env->host, *port);

  if (shown) {
    auto pid = profile_pid(*profile);
    if (pid && is_headless(*pid)) {
      // Headless: restart as a visible app window on the same page.
      co_await shutdown_browser(state.browsers, account_id, port, *profile);
      co_await pause_for(400ms);
      auto started = start_browser(state, account_id, *profile, *shown, Shape::AppWindow);
      if (!started) co_return std::unexpected(started.error());
      co_await pause_for(1200ms);
      co_return launched_window(started->pid, started->port, *shown);
    }
    // Already headed: only bring its windows forward.
    auto window_pid = recorded_pid(state.browsers, account_id);
    if (!window_pid) window_pid = pid;
    if (window_pid) (void)set_window_visible(*window_pid, true);
    co_return launched_window(window_pid.value_or(0), *port, *shown);
  }

  // Not running, or no longer answering: a fresh standard window on the home page.
  co_await shutdown_browser(state.browsers, account_id, port, *profile);
  co_await pause_for(500ms);
  const std::string url = home_or_site(env->platform);
  auto started = start_browser(state, account_id, *profile, url, Shape::StandardWindow);
  if (!started) co_return std::unexpected(started.error());
  co_return launched_window(started->pid, started->port, url);
}

}  // namespace

void register_browser_commands(CommandTable& table) {
  table.add_task("open_login_window", open_login_window);
  table.add_task("login_status", login_status);
  table.add_task("embed_browser", embed_browser);
  table.add_task("detach_browser", detach_browser);
}

}  // namespace merxel
