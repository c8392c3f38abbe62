#include "browser/viewport.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "browser/page_world.hpp"
#include "browser/pages.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// Chromium's classic scrollbars take 15 CSS pixels (17 on Windows) of each side they are on.
constexpr double kScrollbarAllowance = 20;

// More than any window frame takes: a page that reports more is not believed.
constexpr int kFrameBound = 400;

// For the width this accepts 1420 to 1440: 1425, a page with a 15-pixel scrollbar, passes, while
// 1441 does not.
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

asio::awaitable<Status> release_viewport(Cdp& cdp) {
  auto cleared =
      co_await cdp.call("Emulation.clearDeviceMetricsOverride", nlohmann::json::object());
  if (!cleared) co_return fail(cleared.error());
  co_return Status{};
}

asio::awaitable<Status> relock_viewport(Cdp& cdp) {
  MERXEL_CO_CHECK(co_await release_viewport(cdp));
  co_return co_await lock_viewport(cdp);
}

asio::awaitable<Status> size_window(Cdp& cdp, int width, int height) {
  auto window = co_await cdp.call("Browser.getWindowForTarget", nlohmann::json::object());
  if (!window) co_return fail(window.error());
  auto id = window->find("windowId");
  if (id == window->end() || !id->is_number_integer()) {
    co_return fail(AppError::browser("浏览器没有给出页面的窗口"));
  }
  // A maximised or minimised window takes no size; it is made a normal one first.
  nlohmann::json normal = {{"windowId", *id}, {"bounds", {{"windowState", "normal"}}}};
  if (window->value(nlohmann::json::json_pointer("/bounds/windowState"), "normal") != "normal") {
    auto restored = co_await cdp.call("Browser.setWindowBounds", std::move(normal));
    if (!restored) co_return fail(restored.error());
  }
  // The bounds are the window's outer size; a window's frame (headless draws one too) takes
  // its part of them. It is measured where no page script can change what is read.
  MERXEL_CO_TRY(const int world, co_await own_world(cdp, "merxel-layout"));
  MERXEL_CO_TRY(
      auto frame,
      co_await evaluate_in(cdp, world, "[outerWidth - innerWidth, outerHeight - innerHeight]"));
  auto side = [&](std::size_t i) {
    const auto* part = frame.is_array() && frame.size() == 2 ? &frame[i] : nullptr;
    return part && part->is_number_integer() ? std::clamp(part->get<int>(), 0, kFrameBound) : 0;
  };
  nlohmann::json sized = {{"windowId", *id},
                          {"bounds", {{"width", width + side(0)}, {"height", height + side(1)}}}};
  auto answered = co_await cdp.call("Browser.setWindowBounds", std::move(sized));
  if (!answered) co_return fail(answered.error());
  co_return Status{};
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
