#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"

namespace merxel {

class Cdp;

// A key the page can be sent by name.
struct NamedKey {
  int code;               // virtual key code, sent as both the Windows and the native code
  std::string_view text;  // what the key types, empty when it types nothing
};

// Enter, Tab, Backspace, Escape, Delete and the four arrows, by their exact names.
std::optional<NamedKey> named_key(std::string_view name);

// "不支持的按键: <name>", code `browser.unknown_key`.
AppError unknown_key(std::string_view name);

// The number as a JavaScript literal: the shortest decimal that reads back to the same double,
// without exponent or plus sign (120, -240.5, 0.0000005).
std::string js_number(double value);

// Input for the host's page on the port, in the CSS pixels of the fixed 1440 by 900 viewport.
// Each call opens its own connection and locks the viewport first; success means the browser
// answered every request. An act is never sent twice when it may have landed; a failure after
// it was sent says that it may have.
// A click on a page that has never had the user's activation is confirmed by that activation in
// whichever frame it lands, and sent again only when it is known to have missed (a freshly
// opened window drops the first ones); "点击未送达页面" when it never lands.
boost::asio::awaitable<Status> click(std::uint16_t port, std::string host, double x, double y);
// An unknown key name is refused before any connection is made.
boost::asio::awaitable<Status> press_key(std::uint16_t port, std::string host, std::string key);
boost::asio::awaitable<Status> insert_text(std::uint16_t port, std::string host, std::string text);
// Positive dy scrolls down.
boost::asio::awaitable<Status> scroll(std::uint16_t port, std::string host, double dy);

// The same acts on a page connection the caller holds, its viewport locked.
boost::asio::awaitable<Status> click(Cdp& page, double x, double y);
boost::asio::awaitable<Status> press_key(Cdp& page, std::string key);
boost::asio::awaitable<Status> insert_text(Cdp& page, std::string text);
boost::asio::awaitable<Status> scroll(Cdp& page, double dy);

}  // namespace merxel
