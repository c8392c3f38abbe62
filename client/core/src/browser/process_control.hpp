#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/app_error.hpp"

namespace merxel {

// Whether a process command line names the profile directory: the directory's path appears,
// followed by the end of an argument (a NUL byte, or a blank where the browser has rewritten
// its process title) or a '/'. A plain substring test, so no path character has a special
// meaning, and a profile never matches its sibling "<dir>-2". An empty directory matches
// nothing.
bool cmdline_names_profile(std::string_view cmdline, std::string_view profile_dir);

// True when the process's command line contains "--headless"; false when it is gone.
bool is_headless(std::uint32_t pid);

// The lowest process id whose command line names the profile directory.
std::optional<std::uint32_t> profile_pid(std::string_view profile_dir);

// Asks every process whose command line names the profile directory to end (SIGTERM).
void kill_profile(std::string_view profile_dir);

// Shows (maps and raises) or hides all windows of the process.
Status set_window_visible(std::uint32_t pid, bool visible);

}  // namespace merxel
