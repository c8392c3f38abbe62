#include "os/window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merxel {

namespace {

// Xlib reports protocol errors through one process-wide handler whose default ends the
// process. A window may vanish between listing and asking about it, so errors are ignored
// for the duration of one call and the previous handler is put back afterwards.
std::mutex handler_mutex;
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

class ErrorTrap {
 public:
  ErrorTrap() : lock_(handler_mutex), previous_(XSetErrorHandler(ignore_x_error)) {}
  ~ErrorTrap() { XSetErrorHandler(previous_); }

 private:
  std::lock_guard<std::mutex> lock_;
  XErrorHandler previous_;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::optional<unsigned long> window_pid(Display* d, Window w, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  if (data && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return pid;
}

// A real top-level window: drawn, managed by the window manager, not a 1×1 helper.
bool is_shell_window(Display* d, Window w) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs)) return false;
  return attrs.c_class == InputOutput && !attrs.override_redirect && attrs.width > 1 &&
         attrs.height > 1;
}

// Window managers put each client window inside a frame of their own, so the windows of the
// process are looked for below every top-level window, not only among the root's children.
void collect(Display* d, Window w, Atom pid_atom, unsigned long pid, int depth,
             std::vector<Window>& out) {
  if (auto owner = window_pid(d, w, pid_atom); owner && *owner == pid) {
    if (is_shell_window(d, w)) out.push_back(w);
    return;
  }
  if (depth >= 3) return;
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) collect(d, children[i], pid_atom, pid, depth + 1, out);
  if (children) XFree(children);
}

// The process's top-level windows.
std::vector<Window> process_windows(Display* d, std::uint32_t pid) {
  std::vector<Window> windows;
  Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
  if (pid_atom != None) {
    for (int s = 0; s < ScreenCount(d); ++s) {
      collect(d, RootWindow(d, s), pid_atom, pid, 0, windows);
    }
  }
  return windows;
}

using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

std::expected<DisplayPtr, std::string> open_display() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return std::unexpected(std::string("无法连接 X 显示"));
  return display;
}

// The first desktop's work area as the window manager announces it; nothing without one.
std::optional<std::array<long, 4>> work_area(Display* d, Window root) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom atom = XInternAtom(d, "_NET_WORKAREA", True);
  if (atom == None || XGetWindowProperty(d, root, atom, 0, 4, False, XA_CARDINAL, &type, &format,
                                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::array<long, 4>> area;
  if (data && type == XA_CARDINAL && format == 32 && count == 4) {
    const auto* v = reinterpret_cast<const long*>(data);
    area = std::array<long, 4>{v[0], v[1], v[2], v[3]};
  }
  if (data) XFree(data);
  return area;
}

// The desktop's text scale: the Xft.dpi resource against the 96 dots per inch of scale 1, the
// setting desktop environments write and the browser reads.
double xft_scale(Display* d) {
  const char* resources = XResourceManagerString(d);
  if (!resources) return 1.0;
  const std::string text = resources;
  constexpr std::string_view key = "Xft.dpi:";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const double dpi = std::strtod(text.c_str() + at + key.size(), nullptr);
    if (dpi > 0) return dpi / 96.0;
  }
  return 1.0;
}

}  // namespace

std::expected<DesktopScreen, std::string> desktop_screen() {
  ErrorTrap trap;
  auto display = open_display();
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  const int number = DefaultScreen(d);
  DesktopScreen screen{.width = DisplayWidth(d, number),
                       .height = DisplayHeight(d, number),
                       .depth = DefaultDepth(d, number),
                       .scale = xft_scale(d)};
  screen.work_width = screen.width;
  screen.work_height = screen.height;
  if (auto area = work_area(d, RootWindow(d, number))) {
    screen.work_left = static_cast<int>((*area)[0]);
    screen.work_top = static_cast<int>((*area)[1]);
    screen.work_width = static_cast<int>((*area)[2]);
    screen.work_height = static_cast<int>((*area)[3]);
  }
  return screen;
}

std::expected<void, std::string> set_process_windows_visible(std::uint32_t pid, bool visible) {
  ErrorTrap trap;
  auto display = open_display();
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  auto windows = process_windows(d, pid);
  if (windows.empty()) {
    return std::unexpected("进程 " + std::to_string(pid) + " 没有可显示的窗口");
  }
  for (Window w : windows) {
    if (visible) {
      XMapRaised(d, w);
    } else {
      XWithdrawWindow(d, w, DefaultScreen(d));
    }
  }
  XSync(d, False);
  return {};
}

std::expected<int, std::string> count_visible_windows(std::uint32_t pid) {
  ErrorTrap trap;
  auto display = open_display();
  if (!display) return std::unexpected(display.error());
  Display* d = display->get();
  int shown = 0;
  for (Window w : process_windows(d, pid)) {
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) ++shown;
  }
  return shown;
}

}  // namespace merxel
