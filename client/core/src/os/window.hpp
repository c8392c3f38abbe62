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

}  // namespace merxel
