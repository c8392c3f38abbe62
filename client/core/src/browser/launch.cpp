#include "browser/launch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "account/proxy.hpp"
#include "browser/face.hpp"
#include "browser/profile_prefs.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace merxel {

namespace {

constexpr std::string_view kNotFound = "未找到 Chrome / Chromium / Edge，请先安装";

// Like `which`: the first regular, executable file of that name along PATH.
std::optional<std::string> search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate + "\n";
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string window_pair(auto a, auto b) {
  return std::to_string(a) + "," + std::to_string(b);
}

std::string window_pair_arg(auto width, auto height) {
  return "--window-size=" + window_pair(width, height);
}

// Processes a shop's browser starts and never uses: the omnibox's own web-UI renderer (nothing
// here opens an omnibox popup headless; a window's falls back to the native popup) and the spare
// renderer kept warm for the next site. Neither is visible to a page or a platform, and neither
// loosens site isolation. Chromium reads only the last --disable-features, so this is the one.
constexpr const char* kDisabledFeatures =
    "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,SpareRendererForSitePerProcess";

std::vector<std::string> common_args(const std::string& profile_dir, std::uint16_t port) {
  return {
      "--user-data-dir=" + profile_dir,
      "--remote-debugging-port=" + std::to_string(port),
      "--remote-debugging-address=127.0.0.1",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      // A parked (minimised) page stops drawing but must keep its timers' periods: a backend's
      // keep-alive that fires late can lose the shop's session, and a card's picture of a parked
      // page is taken without showing it again. A window the person minimises is no different.
      "--disable-background-timer-throttling",
      kDisabledFeatures,
  };
}

Result<ChildProcess> start(const std::string& profile_dir, std::vector<std::string> args,
                           bool proxied) {
  auto binary = find_chromium();
  if (!binary) return fail(AppError::browser(std::string(kNotFound)));
  if (auto made = create_private_dirs(profile_dir); !made) {
    return fail(AppError::browser(made.error().message()));
  }
  // A proxied browser whose WebRTC policy could not be written would send UDP past its proxy.
  // One left from a proxied start only keeps WebRTC off UDP.
  if (auto policy = set_webrtc_policy(profile_dir, proxied); !policy && proxied) {
    return fail(std::move(policy.error()));
  }
  args.insert(args.begin(), binary->path);
  // Browsers outlive the application and its terminal: a session of their own, none of the
  // application's settings (its serve token among them), and their chatter in the profile.
  auto child = spawn_process(args, SpawnOptions{
                                       .own_session = true,
                                       .output_path = profile_dir + "/" + kBrowserLogName,
                                       .drop_env_prefixes = {"MERXEL_"},
                                   });
  if (!child) {
    return fail(AppError::browser("启动 " + binary->label + " 失败: " + child.error()));
  }
  return std::move(*child);
}

}  // namespace

DiscoveryProbe system_probe() {
  return {
      .exists =
          [](const std::string& path) {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0;
          },
      .which = search_path,
  };
}

std::optional<ChromiumBinary> find_chromium(const DiscoveryProbe& probe) {
  struct Bundle {
    const char* path;
    const char* label;
  };
  static constexpr Bundle bundles[] = {
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "Google Chrome"},
      {"/Applications/Chromium.app/Contents/MacOS/Chromium", "Chromium"},
      {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge", "Microsoft Edge"},
  };
  for (const auto& b : bundles) {
    if (probe.exists(b.path)) return ChromiumBinary{b.path, b.label};
  }
  for (const char* name : {"chromium", "google-chrome", "chromium-browser"}) {
    auto printed = probe.which(name);
    if (!printed) continue;
    auto path = std::string(trim_space(path_text(*printed)));
    if (!path.empty()) return ChromiumBinary{path, name};
  }
  return std::nullopt;
}

std::vector<std::string> launch_args(const std::string& profile_dir, const std::string& url,
                                     const LaunchOptions& options) {
  const bool headless = options.form == BrowserForm::Headless;
  std::vector<std::string> args;
  if (options.form == BrowserForm::AppWindow) args.push_back("--app");
  for (auto& a : common_args(profile_dir, options.port)) args.push_back(std::move(a));
  if (options.form == BrowserForm::AppWindow) {
    args.push_back("--window-position=" + window_pair(options.window.x, options.window.y));
    args.push_back(window_pair_arg(options.window.width, options.window.height));
  } else {
    const auto shown =
        headless && options.face ? headless_face_args(*options.face) : std::vector<std::string>{};
    const bool sized = std::ranges::any_of(
        shown, [](const std::string& a) { return a.starts_with("--window-size="); });
    if (!sized) args.push_back(window_pair_arg(kStandardWindowWidth, kStandardWindowHeight));
    args.push_back("--window-position=0,0");
    if (headless) {
      args.push_back("--headless=new");
      args.push_back("--disable-gpu");
      args.insert(args.end(), shown.begin(), shown.end());
    }
  }
  if (options.proxy) {
    // No bypass list beyond the browser's own loopback rule and no DIRECT fallback: with the
    // proxy down, pages fail. WebRTC would otherwise send UDP past the proxy and show the
    // machine's own address; browsers that ignore this switch read the profile's preference
    // (set_webrtc_policy).
    args.push_back("--proxy-server=" + proxy_server_arg(*options.proxy));
    args.push_back("--force-webrtc-ip-handling-policy=disable_non_proxied_udp");
  }
  args.push_back(url);
  return args;
}

Result<ChildProcess> launch(const std::string& profile_dir, const std::string& url,
                            const LaunchOptions& options) {
  return start(profile_dir, launch_args(profile_dir, url, options), options.proxy != nullptr);
}

Result<std::uint16_t> pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(AppError::browser(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::listen(fd, 1);
  if (rc == 0) rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(AppError::browser(std::strerror(err)));
  return ntohs(addr.sin_port);
}

}  // namespace merxel
