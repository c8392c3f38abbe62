#include "browser/input.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "browser/environment.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"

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

// Sends the requests one after another on a fresh locked connection; the first failure ends
// the sequence, so a press that failed is never followed by its release.
using Steps = std::vector<std::pair<std::string, json>>;

asio::awaitable<Status> send_in_order(std::uint16_t port, std::string host, Steps steps) {
  auto cdp = co_await open_locked_page(port, std::move(host));
  if (!cdp) co_return fail(cdp.error());
  for (auto& [method, params] : steps) {
    if (auto answered = co_await cdp->call(method, std::move(params)); !answered) {
      co_return fail(answered.error());
    }
  }
  co_return Status{};
}

}  // namespace

std::optional<NamedKey> named_key(std::string_view name) {
  for (const auto& [key_name, key] : kKeys) {
    if (key_name == name) return key;
  }
  return std::nullopt;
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
// through. So a press is watched for in the page — a capture listener on the window, which sees
// it before the page's own handlers — and sent again until the page has seen it.
constexpr const char* kPressWatch =
    "(() => { const w = { seen: false }; const on = () => { w.seen = true; };"
    " addEventListener('pointerdown', on, true); addEventListener('mousedown', on, true);"
    " w.off = () => { removeEventListener('pointerdown', on, true);"
    " removeEventListener('mousedown', on, true); }; return w; })()";
constexpr int kPressAttempts = 10;
constexpr std::array<const char*, 2> kMoveAndPress{"mouseMoved", "mousePressed"};
constexpr auto kPressSettle = std::chrono::milliseconds(100);

json mouse_event(const char* type, double x, double y) {
  json event = {{"type", type}, {"x", x}, {"y", y}};
  if (std::string_view(type) != "mouseMoved") {
    event["button"] = "left";
    event["clickCount"] = 1;
    event["buttons"] = std::string_view(type) == "mousePressed" ? 1 : 0;
  }
  return event;
}

json release_at(double x, double y) {
  return mouse_event("mouseReleased", x, y);
}

// Whether an evaluation answered `true`; an exception counts as yes: the page has gone.
bool answered_true(const json& reply) {
  if (!reply.is_object() || reply.contains("exceptionDetails")) return true;
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return true;
  auto value = result->find("value");
  return value != result->end() && *value == true;
}

// The remote object an evaluation answered with; empty when there is none.
std::string object_id(const json& reply) {
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return {};
  auto id = result->find("objectId");
  return id != result->end() && id->is_string() ? id->get<std::string>() : std::string();
}

// Whether the watcher saw a press. A page that has gone (the press navigated it) saw it.
asio::awaitable<bool> press_seen(Cdp& cdp, const std::string& watcher) {
  json params = {{"functionDeclaration", "function() { return this.seen; }"},
                 {"objectId", watcher},
                 {"returnByValue", true}};
  auto r = co_await cdp.call("Runtime.callFunctionOn", std::move(params));
  co_return !r || answered_true(*r);
}

}  // namespace

asio::awaitable<Status> click(std::uint16_t port, std::string host, double x, double y) {
  auto cdp = co_await open_locked_page(port, std::move(host));
  if (!cdp) co_return fail(cdp.error());
  json watch_params = {{"expression", kPressWatch}};
  auto watch = co_await cdp->call("Runtime.evaluate", std::move(watch_params));
  if (!watch) co_return fail(watch.error());
  const std::string watcher = object_id(*watch);
  if (watcher.empty()) co_return fail(AppError::browser("页面不接受点击"));

  bool seen = false;
  for (int attempt = 0; attempt < kPressAttempts && !seen; ++attempt) {
    if (attempt > 0) co_await pause_for(kPressSettle);
    for (const char* type : kMoveAndPress) {
      auto sent = co_await cdp->call("Input.dispatchMouseEvent", mouse_event(type, x, y));
      if (!sent) co_return fail(sent.error());
    }
    seen = co_await press_seen(*cdp, watcher);
    if (attempt > 0 || !seen) spdlog::debug("press attempt {} seen {}", attempt, seen);
    // A press the page never saw is released all the same, so the browser holds no button.
    if (!seen) {
      auto released = co_await cdp->call("Input.dispatchMouseEvent", release_at(x, y));
      if (!released) co_return fail(released.error());
    }
  }
  if (!seen) co_return fail(AppError::browser("点击未送达页面"));
  auto released = co_await cdp->call("Input.dispatchMouseEvent", release_at(x, y));
  if (!released) co_return fail(released.error());
  json off = {{"functionDeclaration", "function() { this.off(); }"}, {"objectId", watcher}};
  (void)co_await cdp->call("Runtime.callFunctionOn", std::move(off));
  co_return Status{};
}

asio::awaitable<Status> press_key(std::uint16_t port, std::string host, std::string key) {
  auto named = named_key(key);
  if (!named) co_return fail(AppError::browser("不支持的按键: " + key));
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
  co_return co_await send_in_order(port, std::move(host), std::move(steps));
}

asio::awaitable<Status> insert_text(std::uint16_t port, std::string host, std::string text) {
  Steps steps;
  steps.emplace_back("Input.insertText", json{{"text", std::move(text)}});
  co_return co_await send_in_order(port, std::move(host), std::move(steps));
}

asio::awaitable<Status> scroll(std::uint16_t port, std::string host, double dy) {
  // The page's answer, an exception included, tells nothing about whether it scrolled.
  Steps steps;
  steps.emplace_back(
      "Runtime.evaluate",
      json{{"expression", "window.scrollBy(0, " + js_number(dy) + ")"}, {"returnByValue", true}});
  co_return co_await send_in_order(port, std::move(host), std::move(steps));
}

}  // namespace merxel
