#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/app_error.hpp"
#include "os/process.hpp"

namespace merxel {

struct BrowserFace;

// A browser found on the machine; `label` names it in the launch error.
struct ChromiumBinary {
  std::string path;
  std::string label;
};

// What discovery looks at. `which` answers like the tool: the printed text when a program of
// that name is on the search path, nothing when it is not.
struct DiscoveryProbe {
  std::function<bool(const std::string& path)> exists;
  std::function<std::optional<std::string>(const std::string& name)> which;
};

// The file system and search path of this machine.
DiscoveryProbe system_probe();

// The first installed browser of the candidate list, or nothing.
std::optional<ChromiumBinary> find_chromium(const DiscoveryProbe& probe = system_probe());

// The size of a standard window, and of a headless start whose face names none.
inline constexpr int kStandardWindowWidth = 1280;
inline constexpr int kStandardWindowHeight = 900;

// The arguments after the executable, in the order the browser is given them. A headless start
// given a face shows it instead of its own (without one: the browser's headless defaults).
std::vector<std::string> launch_args(const std::string& profile_dir, const std::string& url,
                                     std::uint16_t port, bool headless,
                                     const BrowserFace* face = nullptr);
std::vector<std::string> window_args(const std::string& profile_dir, const std::string& url,
                                     std::uint16_t port, std::int32_t x, std::int32_t y,
                                     std::uint32_t width, std::uint32_t height);

// The file in the profile directory that takes a started browser's standard output and error.
inline constexpr const char* kBrowserLogName = "merxel-browser.log";

// Start the browser on a profile directory (created when missing) with DevTools on
// 127.0.0.1:`port` (0: the browser picks one and writes it into the profile). The browser runs
// in a session of its own, without the application's MERXEL_* variables, its output in the
// profile's log file. The caller owns the returned handle; the process is not waited for.
Result<ChildProcess> launch_mode(const std::string& profile_dir, const std::string& url,
                                 std::uint16_t port, bool headless,
                                 const BrowserFace* face = nullptr);
Result<ChildProcess> launch(const std::string& profile_dir, const std::string& url,
                            std::uint16_t port);
Result<ChildProcess> launch_window(const std::string& profile_dir, const std::string& url,
                                   std::uint16_t port, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height);

// A port on 127.0.0.1 that was free a moment ago. It is not held: the browser binds it.
Result<std::uint16_t> pick_free_port();

}  // namespace merxel
