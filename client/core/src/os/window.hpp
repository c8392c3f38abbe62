#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace merxel {

// Maps and raises (visible) or unmaps (hidden) every top-level window that the process with
// this id owns on the desktop. Fails when the desktop cannot be reached or the process has no
// window there.
std::expected<void, std::string> set_process_windows_visible(std::uint32_t pid, bool visible);

// How many top-level windows of the process are shown right now.
std::expected<int, std::string> count_visible_windows(std::uint32_t pid);

// The desktop's screen as a browser window on it sees it, in device pixels: its size, the part
// of it left to windows (without panels and docks), its colour depth and the scale the desktop
// draws at.
struct DesktopScreen {
  int width = 0;
  int height = 0;
  int work_left = 0;
  int work_top = 0;
  int work_width = 0;
  int work_height = 0;
  int depth = 0;
  double scale = 1.0;
};
std::expected<DesktopScreen, std::string> desktop_screen();

}  // namespace merxel
