#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace merxel {

// A pause of the calling coroutine (a timer; the thread is not held).
boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration);

}  // namespace merxel
