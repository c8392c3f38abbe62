#include "browser/process_control.hpp"

#include <signal.h>
#include <unistd.h>

#include "os/process.hpp"
#include "os/window.hpp"

namespace merxel {

namespace {

// Calls `f(pid, cmdline)` for each process of this user that names the profile.
template <typename F>
void for_each_profile_process(std::string_view profile_dir, F&& f) {
  if (profile_dir.empty()) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : list_pids()) {
    if (pid == self || !owned_by_this_user(pid)) continue;
    auto cmdline = process_cmdline(pid);
    if (cmdline && cmdline_names_profile(*cmdline, profile_dir)) f(pid, *cmdline);
  }
}

}  // namespace

bool cmdline_names_profile(std::string_view cmdline, std::string_view profile_dir) {
  if (profile_dir.empty()) return false;
  for (std::size_t at = cmdline.find(profile_dir); at != std::string_view::npos;
       at = cmdline.find(profile_dir, at + 1)) {
    std::size_t end = at + profile_dir.size();
    if (end == cmdline.size() || cmdline[end] == '\0' || cmdline[end] == ' ' ||
        cmdline[end] == '/') {
      return true;
    }
  }
  return false;
}

bool is_headless(std::uint32_t pid) {
  auto cmdline = process_cmdline(pid);
  return cmdline && cmdline->find("--headless") != std::string::npos;
}

std::vector<std::uint32_t> profile_processes(std::string_view profile_dir) {
  std::vector<std::uint32_t> pids;
  for_each_profile_process(profile_dir,
                           [&](std::uint32_t pid, const std::string&) { pids.push_back(pid); });
  return pids;
}

std::vector<ProcessLine> user_processes() {
  std::vector<ProcessLine> lines;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : list_pids()) {
    if (pid == self || !owned_by_this_user(pid)) continue;
    if (auto cmdline = process_cmdline(pid)) lines.push_back({pid, std::move(*cmdline)});
  }
  return lines;
}

std::vector<ProcessLine> processes_of_profile(const std::vector<ProcessLine>& all,
                                              std::string_view profile_dir) {
  std::vector<ProcessLine> found;
  for (const auto& line : all) {
    if (cmdline_names_profile(line.cmdline, profile_dir)) found.push_back(line);
  }
  return found;
}

std::optional<std::uint32_t> main_process(const std::vector<ProcessLine>& profile) {
  for (const auto& line : profile) {
    if (line.cmdline.find("--type=") == std::string::npos) return line.pid;
  }
  if (profile.empty()) return std::nullopt;
  return profile.front().pid;
}

std::optional<std::uint32_t> profile_pid(std::string_view profile_dir) {
  std::vector<ProcessLine> found;
  for_each_profile_process(profile_dir, [&](std::uint32_t pid, const std::string& cmdline) {
    found.push_back({pid, cmdline});
  });
  return main_process(found);
}

void signal_profile(std::string_view profile_dir, int signal) {
  for (auto pid : profile_processes(profile_dir)) signal_process(pid, signal);
}

void kill_profile(std::string_view profile_dir) {
  signal_profile(profile_dir, SIGTERM);
}

Status set_window_visible(std::uint32_t pid, bool visible) {
  if (auto shown = set_process_windows_visible(pid, visible); !shown) {
    return fail(AppError::browser(shown.error()));
  }
  return {};
}

}  // namespace merxel
