#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace merxel {

struct AppState;

// The plain message of a command that needs a running environment and finds no port.
inline constexpr const char* kEnvironmentNotStarted = "环境尚未启动";

// Where an account's page is reached: its last DevTools port, if any, and its platform host.
struct ViewTarget {
  std::optional<std::uint16_t> port;
  std::string host;
};

// Reads the account and its platform under the store lock, released before it returns. Store
// errors come back as their display text.
std::expected<ViewTarget, std::string> read_view_target(AppState& state, std::int64_t account_id);

}  // namespace merxel
