#include "common/cancellation.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace merxel {

namespace asio = boost::asio;

namespace {

// The filter that hands nothing on to the operation being awaited.
struct KeepToItself {
  asio::cancellation_type_t operator()(asio::cancellation_type_t) const {
    return asio::cancellation_type::none;
  }
};

bool is_terminal_stop(asio::cancellation_type_t type) {
  return (type & asio::cancellation_type::terminal) != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<bool> record_cancellation_only() {
  // Read before the reset, which starts a fresh record. Nothing between the two waits, so no
  // cancellation falls between them.
  const auto before = co_await asio::this_coro::cancellation_state;
  const bool asked = is_terminal_stop(before.cancelled());
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation(),
                                                     KeepToItself{});
  co_return asked;
}

asio::awaitable<bool> stop_requested() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return is_terminal_stop(state.cancelled());
}

}  // namespace merxel
