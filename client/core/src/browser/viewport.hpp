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

// How a connection's lock stands. The page lays itself out again at its window's size whenever
// any DevTools connection that locked its viewport ends (an input's, a stream's), even while
// another connection's lock stands; that connection's captures still come out at the locked
// size, but what the page reports is the window's until the lock is set once more.
enum class PageLock {
  JustSet,  // set on this connection for this use: what the page reports is the lock
  Kept,     // set on an earlier use of a kept connection, and possibly undone since
};

// Whether a layout viewport the page reports is the locked one, give or take its scrollbars.
bool shows_locked_viewport(double width, double height);

// Sets the lock again on a connection whose lock was undone. The browser takes a lock equal to
// the one it holds for the connection as already in force, so the lock is cleared first.
boost::asio::awaitable<Status> relock_viewport(Cdp& cdp);

// Lays the page out at `width` by `height` CSS pixels the way a person does, by resizing the
// browser's own window: the page's outer and inner sizes follow together and its device pixel
// ratio stays the browser's. Unlike a viewport lock, it outlasts the connection that set it;
// while any connection holds a lock, the lock is what the page shows.
boost::asio::awaitable<Status> size_window(Cdp& cdp, int width, int height);

// Lets go of this connection's viewport lock, if it holds one.
boost::asio::awaitable<Status> release_viewport(Cdp& cdp);

// The page of the host on the port and a new connection to it, its viewport as it is. The caller
// drops the connection.
boost::asio::awaitable<Result<Cdp>> open_page(std::uint16_t port, std::string host);

// The page-access steps shared by snapshots, input and the screencast: the page of the host
// on the port, a new connection to it, the viewport locked. The caller drops the connection.
boost::asio::awaitable<Result<Cdp>> open_locked_page(std::uint16_t port, std::string host);

}  // namespace merxel
