#include "browser/browser_shutdown.hpp"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "browser/devtools_http.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "common/json.hpp"
#include "common/local_time.hpp"
#include "common/pause.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// "Browser.close" on the browser-wide address; true when the request reached the endpoint.
asio::awaitable<bool> close_at(const std::string& browser_address) {
  auto cdp = co_await Cdp::connect(browser_address);
  if (!cdp) co_return false;
  // The browser may close before it answers: reaching it is what counts.
  (void)co_await cdp->send_now("Browser.close", nlohmann::json::object());
  co_return true;
}

}  // namespace

asio::awaitable<bool> graceful_shutdown(std::uint16_t port) {
  auto address = co_await browser_ws_address(port);
  if (!address || !is_devtools_address_on(*address, port)) co_return false;
  co_return co_await close_at(*address);
}

namespace {

// The browser writes its profile (its cookies hold the platform sign-in) before it ends.
constexpr auto kPoliteCloseBound = 5s;
constexpr auto kTermBound = 3s;
constexpr auto kKillBound = 5s;
constexpr auto kGonePoll = 25ms;

// Waits until no process of the profile is left, at most `bound`; true when none is. The
// browser this application started counts until it is reaped: an ended process keeps no
// command line, so the scan stops seeing it before its exit has been collected.
asio::awaitable<bool> profile_gone(const std::string& profile_dir, std::chrono::milliseconds bound,
                                   const std::optional<ChildProcess>& recorded) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!profile_processes(profile_dir).empty() || (recorded && !recorded->exited())) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause_for(kGonePoll);
  }
  co_return true;
}

// Whether the profile's lock may be removed: one naming a process that lives on this machine
// is a browser that the scan did not find, and removing its lock would let a second browser
// corrupt the profile. A process that has ended but is not yet collected by its parent (an
// adopted browser's parent is not this application) keeps no command line: it is no browser.
bool lock_is_stale(const std::string& profile_dir) {
  const auto pid = singleton_lock_pid(profile_dir);
  if (!pid) return true;
  if (::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) return true;
  const auto line = process_cmdline(*pid);
  return !line || line->empty();
}

}  // namespace

asio::awaitable<void> shutdown_browser(BrowserTable& browsers, std::int64_t account_id,
                                       std::optional<std::uint16_t> port, std::string profile_dir) {
  // A poisoned table counts as having no entry: the profile's processes are ended all the same.
  std::optional<ChildProcess> recorded;
  if (auto table = browsers.lock()) {
    if (auto it = (*table)->find(account_id); it != (*table)->end()) {
      recorded.emplace(std::move(it->second));
      (*table)->erase(it);
    }
  }
  const auto recorded_gone = [&] { return !recorded || recorded->exited(); };

  // The browser removes its lock as its main process ends, and its helpers outlive it for a
  // moment: what it runs is noted while the lock still names it, so they are still seen.
  record_browser_executable(profile_dir);
  const auto began = std::chrono::steady_clock::now();
  bool gone = profile_processes(profile_dir).empty() && recorded_gone();
  // Only the profile's own browser is asked: whatever else answers on a stale port is not ours
  // to close.
  if (!gone && port) {
    const auto ours = co_await our_browser_address(profile_dir, *port);
    if (ours && co_await close_at(*ours)) {
      const auto asked = std::chrono::steady_clock::now();
      gone = co_await profile_gone(profile_dir, kPoliteCloseBound, recorded);
      spdlog::debug("browser asked to close after {} ms, {} {} ms later", elapsed_ms(began, asked),
                    gone ? "gone" : "still running", elapsed_ms(asked));
    }
  }
  if (!gone) {
    signal_profile(profile_dir, SIGTERM);
    gone = co_await profile_gone(profile_dir, kTermBound, recorded);
  }
  if (!gone) {
    // SIGKILL also ends a stopped (frozen) process, which SIGTERM would leave waiting.
    signal_profile(profile_dir, SIGKILL);
    if (recorded) recorded->kill();
    gone = co_await profile_gone(profile_dir, kKillBound, recorded);
  }
  if (!gone) {
    spdlog::error("processes of a browser profile outlived SIGKILL; its lock stays");
    co_return;
  }
  if (lock_is_stale(profile_dir)) {
    std::error_code ignored;
    std::filesystem::remove(profile_dir + "/SingletonLock", ignored);
  } else {
    spdlog::warn("the profile's lock names a process that lives; it stays");
  }
  forget_active_port(profile_dir);
}

}  // namespace merxel
