#include "browser/viewport.hpp"

#include <nlohmann/json.hpp>

#include "browser/pages.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// Chromium's classic scrollbars take 15 CSS pixels (17 on Windows) of each side they are on.
constexpr double kScrollbarAllowance = 20;

bool within_scrollbar_of(double reported, double locked) {
  return reported <= locked && reported >= locked - kScrollbarAllowance;
}

}  // namespace

asio::awaitable<Status> lock_viewport(Cdp& cdp) {
  nlohmann::json params = {{"width", kViewportWidth},
                           {"height", kViewportHeight},
                           {"deviceScaleFactor", 1.0},
                           {"mobile", false}};
  auto answered = co_await cdp.call("Emulation.setDeviceMetricsOverride", std::move(params));
  if (!answered) co_return fail(answered.error());
  co_return Status{};
}

bool shows_locked_viewport(double width, double height) {
  return within_scrollbar_of(width, kViewportWidth) && within_scrollbar_of(height, kViewportHeight);
}

asio::awaitable<Status> relock_viewport(Cdp& cdp) {
  auto cleared =
      co_await cdp.call("Emulation.clearDeviceMetricsOverride", nlohmann::json::object());
  if (!cleared) co_return fail(cleared.error());
  co_return co_await lock_viewport(cdp);
}

asio::awaitable<Result<Cdp>> open_page(std::uint16_t port, std::string host) {
  auto ws = co_await page_ws(port, std::move(host));
  if (!ws) co_return fail(ws.error());
  co_return co_await Cdp::connect(*ws);
}

asio::awaitable<Result<Cdp>> open_locked_page(std::uint16_t port, std::string host) {
  auto cdp = co_await open_page(port, std::move(host));
  if (!cdp) co_return fail(cdp.error());
  if (auto locked = co_await lock_viewport(*cdp); !locked) co_return fail(locked.error());
  co_return std::move(*cdp);
}

}  // namespace merxel
