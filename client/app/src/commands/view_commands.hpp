#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/pages.hpp"
#include "common/app_error.hpp"

namespace merxel {

struct AppState;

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
