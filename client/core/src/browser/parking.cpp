/*
 * Minimizes or restores the windows of a profile's browser, and tells whether one is minimized.
 * Both operations open a browser-wide DevTools connection for the one call, collect the windows
 * that hold pages, and then go through them by window id. No state is kept between calls: the
 * answer comes from the browser each time.
 */
#include "browser/parking.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "browser/ownership.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The browser-wide connection to the profile's browser on the port.
asio::awaitable<Result<Cdp>> connect_browser(const std::string& profile_dir, std::uint16_t port) {
  // Proves that the port belongs to this profile's browser before connecting; without it, the
  // windows of another browser listening there could be changed.
  auto address = co_await our_browser_address(profile_dir, port);
  if (!address) {
    co_return fail(AppError::browser(error_code::kBrowserNotStarted,
                                     "端口 " + std::to_string(port) + " 上不是该环境的浏览器"));
  }
  co_return co_await Cdp::connect(*address);
}

// The windows that hold the browser's pages.
asio::awaitable<Result<std::set<std::int64_t>>> page_windows(Cdp& browser) {
  json none = json::object();
  auto targets = co_await browser.call("Target.getTargets", std::move(none));
  if (!targets) co_return fail(std::move(targets.error()));
  // Windows are shared by the tabs they hold: each is named once.
  std::set<std::int64_t> windows;
  // A reply without the list counts as an empty one, which leads to no windows rather than an
  // error.
  for (const auto& target : targets->value("targetInfos", json::array())) {
    if (!target.is_object() || target.value("type", "") != "page") continue;
    json params = json::object();
    params["targetId"] = target.value("targetId", std::string());
    auto window = co_await browser.call("Browser.getWindowForTarget", std::move(params));
    // A page that closed since the list was read has no window any more.
    if (!window) continue;
    if (auto id = window->find("windowId"); id != window->end() && id->is_number_integer()) {
      // Three tabs spread over two windows give two ids, so each window gets one command instead
      // of one per tab.
      windows.insert(id->get<std::int64_t>());
    }
  }
  co_return windows;
}

}  // namespace

// The directory is taken by value because the connecting step holds a reference to it across its
// waits.
asio::awaitable<Status> set_parked(std::string profile_dir, std::uint16_t port, bool parked) {
  MERXEL_CO_TRY(auto browser, co_await connect_browser(profile_dir, port));
  MERXEL_CO_TRY(const auto windows, co_await page_windows(browser));
  json bounds = json::object();
  bounds["windowState"] = std::string(parked ? "minimized" : "normal");
  for (const auto id : windows) {
    json params = json::object();
    params["windowId"] = id;
    params["bounds"] = bounds;
    auto set = co_await browser.call("Browser.setWindowBounds", std::move(params));
    // The first failure ends the call; windows handled before it keep their new state. A browser
    // without page windows skips the loop and succeeds.
    if (!set) co_return fail(std::move(set.error()));
  }
  co_return Status{};
}

// One minimized window is enough for true, and the rest are then not asked. With no page windows
// the answer is false.
asio::awaitable<Result<bool>> is_parked(std::string profile_dir, std::uint16_t port) {
  MERXEL_CO_TRY(auto browser, co_await connect_browser(profile_dir, port));
  MERXEL_CO_TRY(const auto windows, co_await page_windows(browser));
  for (const auto id : windows) {
    json params = json::object();
    params["windowId"] = id;
    auto got = co_await browser.call("Browser.getWindowBounds", std::move(params));
    if (!got) co_return fail(std::move(got.error()));
    const auto bounds = got->find("bounds");
    if (bounds != got->end() && bounds->is_object() &&
        bounds->value("windowState", "") == "minimized") {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace merxel
