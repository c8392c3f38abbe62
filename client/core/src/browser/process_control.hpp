#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Every process scan looks only at this user's processes: another user's command line may
// name the same path, and is not ours to judge or to signal.

// One process of this user with its command line.
struct ProcessLine {
  std::uint32_t pid = 0;
  std::string cmdline;
};

// Every process of this user (but this one) with its command line, ascending: one scan that
// many profiles can be looked up in.
std::vector<ProcessLine> user_processes();
// Those of `all` whose command line names the profile directory.
std::vector<ProcessLine> processes_of_profile(const std::vector<ProcessLine>& all,
                                              std::string_view profile_dir);
// The browser's main process among a profile's processes (the one without a "--type="
// argument), else the lowest process id.
std::optional<std::uint32_t> main_process(const std::vector<ProcessLine>& profile);

// The processes of this user whose command line names the profile directory, ascending.
std::vector<std::uint32_t> profile_processes(std::string_view profile_dir);

// The profile's browser: its main process (the one without a "--type=" argument) when there
// is one, else the lowest process id that names the profile.
std::optional<std::uint32_t> profile_pid(std::string_view profile_dir);

// Sends the signal to every process of the profile (as `profile_processes` finds them).
void signal_profile(std::string_view profile_dir, int signal);

// Asks every process of the profile to end (SIGTERM).
void kill_profile(std::string_view profile_dir);

// Shows (maps and raises) or hides all windows of the process.
Status set_window_visible(std::uint32_t pid, bool visible);

}  // namespace merxel
