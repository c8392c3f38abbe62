#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace merxel {

struct AppState;

inline constexpr const char* kAppIdentifier = "app.merxel.desktop";

// MERXEL_DATA_DIR, else $XDG_DATA_HOME/<id>, else ~/.local/share/<id>.
Result<std::filesystem::path> resolve_data_dir();

// Installs logging on standard output; the level comes from MERXEL_LOG (only errors when
// it is unset or unknown).
void install_logging();

// The setup step on `data_dir`, which exists and which the caller holds: database (open,
// migrate, seed), the session runtime, the empty tables and the health monitor, whose rounds
// the application starts. Its tasks run on `runtime`, which must outlive the state. Fails with
// the message start-up prints before it exits; its code is that of the step's own error.
Result<std::unique_ptr<AppState>> setup(boost::asio::thread_pool& runtime,
                                        const std::filesystem::path& data_dir);

}  // namespace merxel
