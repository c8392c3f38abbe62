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
struct ProxySettings;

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

// The shapes a browser is started in: a standard window (the sign-in window and the headed
// fallback), headless (shown inside the application), and an app window of a given place and
// size (the window the user switches to from the workspace).
enum class BrowserForm { StandardWindow, Headless, AppWindow };

// Where an app window opens and how large it is.
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = kStandardWindowWidth;
  std::uint32_t height = kStandardWindowHeight;
};

struct LaunchOptions {
  BrowserForm form = BrowserForm::StandardWindow;
  // DevTools on 127.0.0.1:`port`; 0: the browser picks one and writes it into the profile.
  std::uint16_t port = 0;
  // What a headless start shows instead of its own (without one: the browser's headless
  // defaults). Ignored by the windows, which show their own.
  const BrowserFace* face = nullptr;
  // The account's exit: every request leaves through it and none goes direct. Only its address
  // reaches the command line; credentials are answered over DevTools.
  const ProxySettings* proxy = nullptr;
  // An app window's place and size.
  WindowGeometry window;
};

// The arguments after the executable, in the order the browser is given them.
std::vector<std::string> launch_args(const std::string& profile_dir, const std::string& url,
                                     const LaunchOptions& options);

// The file in the profile directory that takes a started browser's standard output and error.
inline constexpr const char* kBrowserLogName = "merxel-browser.log";

// Start the browser on a profile directory (created when missing) on `url`. The browser runs
// in a session of its own, without the application's MERXEL_* variables, its output in the
// profile's log file. The caller owns the returned handle; the process is not waited for.
Result<ChildProcess> launch(const std::string& profile_dir, const std::string& url,
                            const LaunchOptions& options = {});

// A port on 127.0.0.1 that was free a moment ago. It is not held: the browser binds it.
Result<std::uint16_t> pick_free_port();

}  // namespace merxel
