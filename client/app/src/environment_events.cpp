#include "environment_events.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "app_state.hpp"

namespace merxel {

void emit_quietly(AppState& state, const std::string& name, const Json& payload) {
  try {
    state.events.emit(name, payload);
  } catch (const std::exception& e) {
    spdlog::warn("event {} not delivered: {}", name, e.what());
  }
}

void emit_environment_stopped(AppState& state, std::int64_t account_id, std::string_view reason,
                              const Json& details) {
  Json payload = details.is_object() ? details : Json::object();
  payload["accountId"] = account_id;
  payload["state"] = "stopped";
  payload["reason"] = std::string(reason);
  emit_quietly(state, kEnvironmentEvent, payload);
}

}  // namespace merxel
