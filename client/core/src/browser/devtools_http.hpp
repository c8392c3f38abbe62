#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace merxel {

// GET http://127.0.0.1:<port><path> and the whole body, whatever the status; nothing when
// connecting, sending or reading fails or `timeout` (from the start to the end of the body)
// passes first.
boost::asio::awaitable<std::optional<std::string>> devtools_get(std::uint16_t port,
                                                                std::string path,
                                                                std::chrono::milliseconds timeout);

// Whether a DevTools WebSocket address that the port's answers named is on that port of this
// machine's loopback ("ws://127.0.0.1:<port>/…" or "ws://[::1]:<port>/…"). Anything else — a
// name to resolve, another port — is not the browser that was checked, and is never connected.
bool is_devtools_address_on(std::string_view ws_url, std::uint16_t port);

}  // namespace merxel
