#pragma once

#include <cstdint>

namespace merxel {

struct AppState;

// Ends the account's screencast, if one runs. Never fails: a poisoned table means nothing runs
// that this could end.
void end_stream(AppState& state, std::int64_t account_id);

}  // namespace merxel
