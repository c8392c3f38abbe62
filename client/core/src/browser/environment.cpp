#include "browser/environment.hpp"

#include <filesystem>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/devtools_http.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "common/json.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void record_browser(BrowserTable& browsers, std::int64_t account_id, ChildProcess child) {
  auto table = browsers.lock();
  if (!table) return;
  (*table)->insert_or_assign(account_id, std::move(child));
}

std::optional<std::uint32_t> recorded_pid(BrowserTable& browsers, std::int64_t account_id) {
  auto table = browsers.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return std::nullopt;
  return it->second.pid();
}

asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> graceful_shutdown(std::uint16_t port) {
  auto body = co_await devtools_get(port, "/json/version", kDevtoolsHttpTimeout);
  if (!body) co_return false;
  auto version = parse_json(*body);
  if (!version || !version->is_object()) co_return false;
  auto address = version->find("webSocketDebuggerUrl");
  if (address == version->end() || !address->is_string()) co_return false;
  auto cdp = co_await Cdp::connect(address->get<std::string>());
  if (!cdp) co_return false;
  co_await cdp->send_now("Browser.close", nlohmann::json::object());
  co_return true;
}

asio::awaitable<void> shutdown_browser(BrowserTable& browsers, std::int64_t account_id,
                                       std::optional<std::uint16_t> port,
                                       std::string profile_dir) {
  if (port && co_await graceful_shutdown(*port)) {
    // Gone means no process of the profile is left, not only a silent DevTools port: the
    // browser stops answering before it has written the profile (its cookies hold the
    // platform sign-in), and killing it then would lose the sign-in.
    for (int check = 0; check < 12; ++check) {
      co_await pause_for(200ms);
      if (!co_await current_url("", *port) && !profile_pid(profile_dir)) break;
    }
  }

  // A poisoned table counts as having no entry: the profile's processes are killed instead.
  std::optional<ChildProcess> recorded;
  if (auto table = browsers.lock()) {
    if (auto it = (*table)->find(account_id); it != (*table)->end()) {
      recorded.emplace(std::move(it->second));
      (*table)->erase(it);
    }
  }

  if (recorded) {
    recorded->exited();
    recorded->kill();
    // SIGKILL ends a process at once unless it is stuck in the kernel; the wait is bounded
    // anyway, and the watcher reaps it whenever it does end.
    for (int i = 0; i < 250 && !recorded->exited(); ++i) co_await pause_for(20ms);
    co_return;
  }
  kill_profile(profile_dir);
  std::error_code ignored;
  std::filesystem::remove(profile_dir + "/SingletonLock", ignored);
}

}  // namespace merxel
