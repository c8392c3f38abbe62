#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace merxel {

// GET http://127.0.0.1:<port><path> and the whole body, whatever the status; nothing when
// connecting, sending or reading fails or `timeout` (from the start to the end of the body)
// passes first.
boost::asio::awaitable<std::optional<std::string>> devtools_get(std::uint16_t port,
                                                                std::string path,
                                                                std::chrono::milliseconds timeout);

}  // namespace merxel
