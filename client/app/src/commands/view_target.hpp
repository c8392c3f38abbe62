#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace merxel {

struct AppState;

// The plain message of a command that needs a running environment and finds no port.
inline constexpr const char* kEnvironmentNotStarted = "环境尚未启动";

// The error of a page operation whose stored port the account's browser does not answer on.
inline constexpr const char* kNoPage = "没有可用的页面";

// Where an account's page is reached: its last DevTools port when the account's own browser
// answers there, and its platform host.
struct ViewTarget {
  std::uint16_t port = 0;
  std::string host;
};

// The account's page, or the error a page operation answers with: "环境尚未启动" without a
// stored port, the browser error "没有可用的页面" when the account's browser does not answer
// on it, a store error's text.
boost::asio::awaitable<std::expected<ViewTarget, std::string>> read_view_target(
    AppState& state, std::int64_t account_id);

}  // namespace merxel
