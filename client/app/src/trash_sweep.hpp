#pragma once

#include <chrono>

namespace merxel {

struct AppState;

// How often the trash is looked at for accounts whose time in it is over.
inline constexpr std::chrono::minutes kTrashSweepPeriod{60};

// At once (a purge cut short by the last run is finished before anything else) and then every
// period: purges what the trash holds past its time.
void start_trash_sweep(AppState& state);

}  // namespace merxel
