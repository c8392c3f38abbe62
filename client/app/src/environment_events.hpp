#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace merxel {

struct AppState;

// Delivery to the page is best effort: a listener that fails must not undo what the event
// reports (a stop) or end what sends it (a stream).
void emit_quietly(AppState& state, std::string_view name, const Json& payload);

}  // namespace merxel
