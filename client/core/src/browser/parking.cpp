/*
 * Minimises or restores the windows behind a profile's pages over one browser-wide DevTools
 * connection. The port is first proved to belong to the profile, then pages are mapped to window
 * ids, and only after that is any window changed. With no page windows found, the call succeeds
 * without doing anything.
 */
#include "browser/parking.hpp"

#include <set>

#include <nlohmann/json.hpp>

#include "browser/ownership.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<Status> set_parked(std::string profile_dir, std::uint16_t port, bool parked) {
  auto address = co_await our_browser_address(profile_dir, port);
  if (!address) {
    co_return fail(AppError::browser(error_code::kBrowserNotStarted,
                                     "端口 " + std::to_string(port) + " 上不是该环境的浏览器"));
  }
  auto connected = co_await Cdp::connect(*address);
  if (!connected) co_return fail(std::move(connected.error()));
  Cdp browser = std::move(*connected);
  json none = json::object();
  auto targets = co_await browser.call("Target.getTargets", std::move(none));
  if (!targets) co_return fail(std::move(targets.error()));
  // Windows are shared by the tabs they hold: each is set once.
  std::set<std::int64_t> windows;
  for (const auto& target : targets->value("targetInfos", json::array())) {
    if (!target.is_object() || target.value("type", "") != "page") continue;
    json params = json::object();
    params["targetId"] = target.value("targetId", std::string());
    auto window = co_await browser.call("Browser.getWindowForTarget", std::move(params));
    // A page that closed since the list was read has no window any more.
    if (!window) continue;
    if (auto id = window->find("windowId"); id != window->end() && id->is_number_integer()) {
      windows.insert(id->get<std::int64_t>());
    }
  }
  json bounds = json::object();
  // Un-parking asks for "normal" whatever state the window had before it was parked.
  bounds["windowState"] = std::string(parked ? "minimized" : "normal");
  for (const auto id : windows) {
    json params = json::object();
    params["windowId"] = id;
    params["bounds"] = bounds;
    auto set = co_await browser.call("Browser.setWindowBounds", std::move(params));
    // The first refusal ends the call; windows already set keep their new state.
    if (!set) co_return fail(std::move(set.error()));
  }
  co_return Status{};
}

}  // namespace merxel
