#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_table.hpp"

namespace merxel {

// Asks the browser on the port to close itself ("Browser.close" on its browser-wide DevTools
// address). True when the request reached the browser's endpoint, false when it got no
// further.
boost::asio::awaitable<bool> graceful_shutdown(std::uint16_t port);

// Stops the account's browser and waits until no process of the profile is left: politely
// when the browser answering on the port is the profile's own, then SIGTERM, then SIGKILL,
// each step with its bound. Only once nothing of the profile runs is its lock file removed —
// a second browser on a profile that still has one corrupts it. The account's entry in the
// table goes. Never fails.
boost::asio::awaitable<void> shutdown_browser(BrowserTable& browsers, std::int64_t account_id,
                                              std::optional<std::uint16_t> port,
                                              std::string profile_dir);

}  // namespace merxel
