#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace merxel {

// What a browser started with "--remote-debugging-port=0" writes into its profile once its
// DevTools server listens: the port it chose and its browser-wide DevTools path.
struct ActivePort {
  std::uint16_t port = 0;
  std::string browser_path;  // "/devtools/browser/<id>"
};

// The profile's "DevToolsActivePort" file, when it is a regular file of the expected shape.
std::optional<ActivePort> read_active_port(const std::string& profile_dir);

// Removes the file, so that the next one read is the next browser's.
void forget_active_port(const std::string& profile_dir);

// The browser-wide DevTools address "/json/version" answers on the port; nothing when the port
// does not answer in time or answers something else.
boost::asio::awaitable<std::optional<std::string>> browser_ws_address(std::uint16_t port);

// Whether the browser answering on the port is the one that wrote the profile's file: the port
// is the file's and "/json/version" answers the file's browser path. A stale file cannot pass —
// every browser start draws a new path — and a listener of another user cannot read the
// profile to learn it. Never fails; bounded by the DevTools request time-out.
boost::asio::awaitable<bool> is_our_browser(const std::string& profile_dir, std::uint16_t port);

// The same check, answering the browser-wide DevTools address it proved: the one request
// serves both the check and a close that follows it.
boost::asio::awaitable<std::optional<std::string>> our_browser_address(
    const std::string& profile_dir, std::uint16_t port);

// A page address that may become the address a browser starts on: http or https only, so
// that nothing taken from a page can be read as a command-line switch or run a local file.
bool is_start_address(std::string_view url);

// A page address that shows something: neither empty nor the blank page.
bool is_committed_address(std::string_view url);

}  // namespace merxel
