#include "browser/input.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

asio::awaitable<Status> click(std::uint16_t port, std::string host, double x, double y) {
  Steps steps;
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json event = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string_view(type) != "mouseMoved") {
      event["button"] = "left";
      event["clickCount"] = 1;
    }
    steps.emplace_back("Input.dispatchMouseEvent", std::move(event));
  }
  co_return co_await send_in_order(port, std::move(host), std::move(steps));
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
