#pragma once

#include <boost/asio/awaitable.hpp>

namespace merxel {

// Both are for a coroutine that has turned off throwing on cancellation, first thing
// (`co_await boost::asio::this_coro::throw_if_cancelled(false)`): in a coroutine cancelled
// already, any wait throws, these included.

// From here on the calling coroutine only records its cancellation: the operation it awaits is
// not cut short; the coroutine looks with `stop_requested` where ending is safe. For work that
// must not be torn apart halfway (a browser being started for a stream). Answers whether a stop
// had been asked for already.
boost::asio::awaitable<bool> record_cancellation_only();

// Whether the calling coroutine has been asked to end.
boost::asio::awaitable<bool> stop_requested();

}  // namespace merxel
