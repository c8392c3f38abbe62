/*
 * Wraps one emit on the state's event bus, turning a standard exception from a listener into a
 * logged warning so that callers carry on.
 */
#include "environment_events.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "app_state.hpp"

namespace merxel {

void emit_quietly(AppState& state, std::string_view name, const Json& payload) {
  try {
    state.events.emit(std::string(name), payload);
  } catch (const std::exception& e) {
    spdlog::warn("event {} not delivered: {}", name, e.what());
  }
}

}  // namespace merxel
