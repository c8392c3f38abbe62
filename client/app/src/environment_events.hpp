#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace merxel {

struct AppState;

// Delivery to the page is best effort: a listener that fails must not undo what the event
// reports (a stop) or end what sends it (a stream).
void emit_quietly(AppState& state, const std::string& name, const Json& payload);

// The event that tells the page an environment stopped, and why:
// "mx-environment" {"accountId", "state": "stopped", "reason": "user" | "memory_budget", …}
// with `details` (an object, or null for none) merged in.
inline constexpr const char* kEnvironmentEvent = "mx-environment";
void emit_environment_stopped(AppState& state, std::int64_t account_id, std::string_view reason,
                              const Json& details);

}  // namespace merxel
