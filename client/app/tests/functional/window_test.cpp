#include <gtest/gtest.h>
// X11 after gtest: its macros (None, Bool) collide with gtest's names.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/window_process.hpp"

namespace merxel {
namespace {

// Saves the whole X screen as a PNG, for a person to look at after the run.
bool save_screen_png(const std::string& path) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  int screen = DefaultScreen(dpy);
  cairo_surface_t* surface =
      cairo_xlib_surface_create(dpy, RootWindow(dpy, screen), DefaultVisual(dpy, screen),
                                DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  XCloseDisplay(dpy);
  return ok;
}

TEST(Window, OpensThePageFromTheExecutableAndItsFirstCommandIsAnswered) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run through scripts/test-env)";
  test::TempDir dir;
  std::string log = (dir.path() / "merxel.log").string();
  const pid_t pid = test::spawn_window(
      MERXEL_BIN, {"MERXEL_DATA_DIR=" + (dir.path() / "data").string(), "MERXEL_LOG=debug"}, log);
  ASSERT_GT(pid, 0);

  // The page's first act is to ask the native side for the saved session.
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         text.find("command auth_restore: ") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (FILE* f = std::fopen(log.c_str(), "r")) {
      char buf[4096];
      text.clear();
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
  }
  EXPECT_NE(text.find("command auth_restore: "), std::string::npos) << text;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the first screen paint
  std::filesystem::path shot = std::filesystem::path(MERXEL_ARTIFACT_DIR) / "window.png";
  EXPECT_TRUE(save_screen_png(shot.string()));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace merxel
