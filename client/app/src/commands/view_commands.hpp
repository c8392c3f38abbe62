#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"

namespace merxel {

struct AppState;

// The plain message of a command that needs a running environment and finds no port (code
// `browser.not_started`).
inline constexpr const char* kEnvironmentNotStarted = "环境尚未启动";
inline AppError not_started() {
  return AppError::plain(error_code::kBrowserNotStarted, kEnvironmentNotStarted);
}

// The error of a page operation whose stored port the account's browser does not answer on
// (code `browser.no_page`).
inline constexpr const char* kNoPage = "没有可用的页面";

// Where an account's page is reached: its last DevTools port when the account's own browser
// answers there, and its platform host.
struct ViewTarget {
  std::uint16_t port = 0;
  std::string host;
};

// The account's page, or the error a page operation answers with: "环境尚未启动" without a
// stored port, the browser error "没有可用的页面" when the account's browser does not answer
// on it, a store error.
boost::asio::awaitable<Result<ViewTarget>> read_view_target(AppState& state,
                                                            std::int64_t account_id);

}  // namespace merxel
