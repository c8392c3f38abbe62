#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_error.hpp"

namespace merxel {

// The value of a command line's "--user-data-dir" switch, as written (relative or not);
// nothing without one. Command lines are as /proc keeps them: arguments separated by NUL
// bytes, or by blanks where the browser has rewritten a helper's title into one argument.
std::optional<std::string> user_data_dir_switch(std::string_view cmdline);

// The profile directory as the scans compare it: every link resolved, no trailing '/'.
std::string canonical_profile_dir(std::string_view profile_dir);

// Whether the process runs on the profile: its "--user-data-dir", resolved against its working
// directory, is `canonical_profile` by canonical path. A process that merely names the path
// (an editor, `tail` on the browser's log) does not; a browser started on it under another
// spelling (relative, through a link) does.
bool runs_on_profile(std::uint32_t pid, std::string_view cmdline,
                     std::string_view canonical_profile);

// The process the profile's "SingletonLock" names, as the browser holding the profile wrote it:
// "<host>-<pid>" with this machine's host name. Nothing without such a lock.
std::optional<std::uint32_t> singleton_lock_pid(std::string_view profile_dir);

// Notes the executable the profile's browser runs (the process its lock names), once a launch
// of it is ready. The `chromium` a launch starts may be a script that execs the real binary;
// this is what it turned out to be. Processes on a profile count only when they run such an
// executable, or the one the profile's current lock names.
void record_browser_executable(std::string_view profile_dir);

// Whether a command line carries the switch `name` ("--headless"), bare or with a value. Whole
// arguments only, and only switches as the browser reads them: an address that merely holds the
// text ("?q=--headless") is none.
bool has_switch(std::string_view cmdline, std::string_view name);
// The value of the switch `name` ("--proxy-server"), read the same way; nothing without one.
std::optional<std::string> switch_value(std::string_view cmdline, std::string_view name);

// Whether the process was started with the "--headless" switch; false when it is gone.
bool is_headless(std::uint32_t pid);

// Every process scan looks only at this user's processes: another user's command line may
// name the same path, and is not ours to judge or to signal. And only at browsers: a process
// counts when it runs on the profile (`runs_on_profile`) and runs a browser's executable.

// One process of this user with its command line.
struct ProcessLine {
  std::uint32_t pid = 0;
  std::string cmdline;
};

// Every process of this user (but this one) with its command line, ascending: one scan that
// many profiles can be looked up in.
std::vector<ProcessLine> user_processes();
// Those of `all` that run on the profile.
std::vector<ProcessLine> processes_of_profile(const std::vector<ProcessLine>& all,
                                              std::string_view profile_dir);
// The browser's main process among a profile's processes (the one without a "--type="
// argument), else the lowest process id.
std::optional<std::uint32_t> main_process(const std::vector<ProcessLine>& profile);

// The processes of this user that run on the profile, ascending.
std::vector<std::uint32_t> profile_processes(std::string_view profile_dir);

// The profile's browser: its main process (the one without a "--type=" argument) when there
// is one, else the lowest process id that runs on the profile.
std::optional<std::uint32_t> profile_pid(std::string_view profile_dir);

// Sends the signal to every process of the profile (as `profile_processes` finds them), each
// checked again and signalled through a pidfd.
void signal_profile(std::string_view profile_dir, int signal);

// Asks every process of the profile to end (SIGTERM).
void kill_profile(std::string_view profile_dir);

// Shows (maps and raises) or hides all windows of the process.
Status set_window_visible(std::uint32_t pid, bool visible);

}  // namespace merxel
