#include "browser/process_control.hpp"

#include <signal.h>
#include <unistd.h>

#include "os/process.hpp"
#include "os/window.hpp"

namespace merxel {

namespace {

template <typename F>
void for_each_profile_process(std::string_view profile_dir, F&& f) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : list_pids()) {
    if (pid == self) continue;
    auto cmdline = process_cmdline(pid);
    if (cmdline && cmdline_names_profile(*cmdline, profile_dir)) {
      if (!f(pid)) return;
    }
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

std::optional<std::uint32_t> profile_pid(std::string_view profile_dir) {
  std::optional<std::uint32_t> found;
  for_each_profile_process(profile_dir, [&](std::uint32_t pid) {
    found = pid;
    return false;
  });
  return found;
}

void kill_profile(std::string_view profile_dir) {
  for_each_profile_process(profile_dir, [](std::uint32_t pid) {
    signal_process(pid, SIGTERM);
    return true;
  });
}

Status set_window_visible(std::uint32_t pid, bool visible) {
  if (auto shown = set_process_windows_visible(pid, visible); !shown) {
    return fail(AppError::browser(shown.error()));
  }
  return {};
}

}  // namespace merxel
