#include "browser/input.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "browser/page_world.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "common/pause.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::array<std::pair<std::string_view, NamedKey>, 9> kKeys{{
    {"Enter", {13, "\r"}},
    {"Tab", {9, ""}},
    {"Backspace", {8, ""}},
    {"Escape", {27, ""}},
    {"Delete", {46, ""}},
    {"ArrowLeft", {37, ""}},
    {"ArrowUp", {38, ""}},
    {"ArrowRight", {39, ""}},
    {"ArrowDown", {40, ""}},
}};

// An act whose request went out and then failed (no answer, a lost connection) may have
// reached the page: the answer says so, and nothing sends it again.
AppError may_have_landed(const AppError& e) {
  return AppError::browser(e.message() + "，操作可能已送达页面");
}

// Sends the requests one after another; the first failure ends the sequence, so a press that
// failed is never followed by its release.
using Steps = std::vector<std::pair<std::string, json>>;

asio::awaitable<Status> send_in_order(Cdp& cdp, Steps steps) {
  for (auto& [method, params] : steps) {
    if (auto answered = co_await cdp.call(method, std::move(params)); !answered) {
      co_return fail(may_have_landed(answered.error()));
    }
  }
  co_return Status{};
}

// Runs one act on a fresh locked connection of its own.
template <typename Act>
asio::awaitable<Status> on_fresh_page(std::uint16_t port, std::string host, Act act) {
  auto cdp = co_await open_locked_page(port, std::move(host));
  if (!cdp) co_return fail(cdp.error());
  co_return co_await act(*cdp);
}

}  // namespace

std::optional<NamedKey> named_key(std::string_view name) {
  for (const auto& [key_name, key] : kKeys) {
    if (key_name == name) return key;
  }
  return std::nullopt;
}

AppError unknown_key(std::string_view name) {
  return AppError::browser(error_code::kBrowserUnknownKey, "不支持的按键: " + std::string(name));
}

std::string js_number(double value) {
  // JSON numbers cannot be infinite or NaN; written as JavaScript spells them all the same.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Fixed notation of 1.7e308 has 309 digits; the shortest form of a tiny value has at most
  // 330 (the zeros before the first digit plus 17 digits).
  std::array<char, 400> buffer{};
  auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buffer.data(), end);
}

namespace {

// A freshly opened window (headed, X11) drops the first presses it is sent for a moment after
// its page has loaded, although the browser answers each as done; the pointer's moves get
// through. A press that reaches any frame of the page, its own listeners aside, gives that
// frame and every frame above it the user's activation, and the sticky part of it never goes.
// So on a page that has never had one, the top frame's activation tells whether a press
// landed, in a same- or cross-origin iframe alike, and one that did not land can be sent
// again. On a page that has had one nothing can tell, and the click is sent once.
constexpr const char* kActivated = "navigator.userActivation.hasBeenActive";
constexpr int kPressAttempts = 10;
// An activation in a cross-origin iframe reaches the top frame through the browser, a moment
// after the frame answered the press.
constexpr auto kActivationWithin = std::chrono::milliseconds(1000);
constexpr auto kActivationLook = std::chrono::milliseconds(25);

json mouse_event(const char* type, double x, double y) {
  json event = {{"type", type}, {"x", x}, {"y", y}};
  if (std::string_view(type) != "mouseMoved") {
    event["button"] = "left";
    event["clickCount"] = 1;
    event["buttons"] = std::string_view(type) == "mousePressed" ? 1 : 0;
  }
  return event;
}

// Whether the page has had the user's activation. Unknown (nothing) when the page cannot be
// asked, which is also what a press that navigated it leaves.
asio::awaitable<std::optional<bool>> activated(Cdp& cdp, int context) {
  auto value = co_await evaluate_in(cdp, context, kActivated);
  if (!value || !value->is_boolean()) co_return std::nullopt;
  co_return value->get<bool>();
}

// Whether the press reached the page: yes, no, or unknown. Waits a bounded moment for the
// activation of a frame in another process.
asio::awaitable<std::optional<bool>> press_landed(Cdp& cdp, int context) {
  const auto until = std::chrono::steady_clock::now() + kActivationWithin;
  for (;;) {
    auto seen = co_await activated(cdp, context);
    if (!seen || *seen) co_return seen;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await pause_for(kActivationLook);
  }
}

}  // namespace

asio::awaitable<Status> click(Cdp& page, double x, double y) {
  Cdp* cdp = &page;
  auto context = co_await own_world(*cdp, "merxel-input");
  if (!context) co_return fail(context.error());
  auto before = co_await activated(*cdp, *context);
  if (!before) co_return fail(AppError::browser("页面不接受点击"));
  const bool watchable = !*before;

  for (int attempt = 0; attempt < kPressAttempts; ++attempt) {
    for (const char* type : {"mouseMoved", "mousePressed"}) {
      auto sent = co_await cdp->call("Input.dispatchMouseEvent", mouse_event(type, x, y));
      if (!sent) co_return fail(may_have_landed(sent.error()));
    }
    // Only a press known not to have landed is sent again; unknown counts as landed.
    bool missed = false;
    if (watchable) missed = (co_await press_landed(*cdp, *context)) == false;
    if (attempt > 0 || missed) spdlog::debug("press attempt {} missed {}", attempt, missed);
    // A press the page never saw is released all the same, so the browser holds no button.
    auto released =
        co_await cdp->call("Input.dispatchMouseEvent", mouse_event("mouseReleased", x, y));
    if (!released) co_return fail(may_have_landed(released.error()));
    if (!missed) co_return Status{};
  }
  co_return fail(AppError::browser("点击未送达页面"));
}

asio::awaitable<Status> press_key(Cdp& page, std::string key) {
  auto named = named_key(key);
  if (!named) co_return fail(unknown_key(key));
  json event = {
      {"windowsVirtualKeyCode", named->code}, {"nativeVirtualKeyCode", named->code}, {"key", key}};
  if (!named->text.empty()) {
    event["text"] = named->text;
    event["unmodifiedText"] = named->text;
  }
  Steps steps;
  for (const char* type : {"keyDown", "keyUp"}) {
    event["type"] = type;
    steps.emplace_back("Input.dispatchKeyEvent", event);
  }
  co_return co_await send_in_order(page, std::move(steps));
}

asio::awaitable<Status> insert_text(Cdp& page, std::string text) {
  Steps steps;
  steps.emplace_back("Input.insertText", json{{"text", std::move(text)}});
  co_return co_await send_in_order(page, std::move(steps));
}

asio::awaitable<Status> scroll(Cdp& page, double dy) {
  // The page's answer, an exception included, tells nothing about whether it scrolled.
  Steps steps;
  steps.emplace_back(
      "Runtime.evaluate",
      json{{"expression", "window.scrollBy(0, " + js_number(dy) + ")"}, {"returnByValue", true}});
  co_return co_await send_in_order(page, std::move(steps));
}

asio::awaitable<Status> click(std::uint16_t port, std::string host, double x, double y) {
  co_return co_await on_fresh_page(port, std::move(host),
                                   [x, y](Cdp& page) { return click(page, x, y); });
}

asio::awaitable<Status> press_key(std::uint16_t port, std::string host, std::string key) {
  // An unknown name is refused before anything connects.
  if (!named_key(key)) co_return fail(unknown_key(key));
  co_return co_await on_fresh_page(port, std::move(host),
                                   [&key](Cdp& page) { return press_key(page, std::move(key)); });
}

asio::awaitable<Status> insert_text(std::uint16_t port, std::string host, std::string text) {
  co_return co_await on_fresh_page(
      port, std::move(host), [&text](Cdp& page) { return insert_text(page, std::move(text)); });
}

asio::awaitable<Status> scroll(std::uint16_t port, std::string host, double dy) {
  co_return co_await on_fresh_page(port, std::move(host),
                                   [dy](Cdp& page) { return scroll(page, dy); });
}

}  // namespace merxel
