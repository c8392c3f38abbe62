#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"

namespace merxel {

class Cdp;

// Every picture and every forwarded input is in this CSS-pixel space, whatever window the
// browser runs in.
inline constexpr int kViewportWidth = 1440;
inline constexpr int kViewportHeight = 900;

// Fixes the page's viewport at 1440 by 900, scale factor 1, not mobile, and waits for the
// browser's answer.
boost::asio::awaitable<Status> lock_viewport(Cdp& cdp);

// The page-access steps shared by snapshots, input and the screencast: the page of the host
// on the port, a new connection to it, the viewport locked. The caller drops the connection.
boost::asio::awaitable<Result<Cdp>> open_locked_page(std::uint16_t port, std::string host);

}  // namespace merxel
