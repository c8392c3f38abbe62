// One data directory, one instance, with the window: a second click on the icon brings the
// running window forward; serve mode and the window never share a directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/auth_process.hpp"
#include "support/temp_dir.hpp"
#include "support/window_process.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every process started here gets this loopback address as its platform base URL, so none is
// pointed at a real service.
constexpr const char* kNoIdentityService = "http://127.0.0.1:9";

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// expectation, not an exception.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window started on `data`, stopped and reaped with the object.
class RunningWindow {
 public:
  RunningWindow(const fs::path& data, const fs::path& log) : log_(log) {
    pid_ = test::spawn_window(MERXEL_BIN,
                              {"MERXEL_DATA_DIR=" + data.string(), "MERXEL_LOG=info",
                               std::string("MX_PLATFORM_BASE_URL=") + kNoIdentityService},
                              log.string());
  }
  ~RunningWindow() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_text(log_); }
  // Sends `sig` and reaps the window: its wait status, or none when it outlives a minute (it
  // is killed then).
  std::optional<int> end(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return status;
      }
    }
    return std::nullopt;
  }

 private:
  fs::path log_;
  pid_t pid_ = 0;
};

// Whether `file` appears within `bound`.
bool appears(const fs::path& file, std::chrono::milliseconds bound) {
  // Looks every 50 ms; a file that first shows up during the last sleep counts as absent.
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (fs::exists(file)) return true;
  }
  return false;
}

// Must be given the running instance's directory, since the starts only collide when they share
// one.
test::RunOptions on(const fs::path& data) {
  return {
      .env = {{"MERXEL_DATA_DIR", data.string()}, {"MX_PLATFORM_BASE_URL", kNoIdentityService}}};
}

TEST(SingleInstanceWindow, ASecondStartBringsTheWindowForwardAndServeBesideItFails) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run through scripts/test-env)";
  test::TempDir dir;
  const fs::path data = dir / "data";
  // Declared after the directory, so the window is stopped and reaped before `dir` is destroyed.
  RunningWindow window(data, dir / "window.txt");
  ASSERT_GT(window.pid(), 0);
  // The socket file is the sign that the first instance is up; a second start made earlier could
  // race it.
  ASSERT_TRUE(appears(data / "window.sock", 60s)) << window.log();

  // The second start ends only once the window has answered that it came forward.
  EXPECT_EQ(test::run_and_wait({MERXEL_BIN}, dir / "second.txt", 60s, on(data)), 0)
      << read_text(dir / "second.txt");
  // Exit status 0 comes from the second process alone; this line in the first one's log shows that
  // the running window acted.
  EXPECT_NE(window.log().find("brought to the front at another start's request"), std::string::npos)
      << window.log();

  EXPECT_GT(test::run_and_wait({MERXEL_BIN, "serve"}, dir / "serve.txt", 60s, on(data)), 0);
  const std::string serve = read_text(dir / "serve.txt");
  EXPECT_NE(serve.find("Merxel 已在运行 (进程 " + std::to_string(window.pid()) + ")"),
            std::string::npos)
      << serve;
  // The second test waits for this same line as the sign that serve is up, so its absence shows
  // the refused start never announced an address.
  EXPECT_EQ(serve.find("MERXEL_URL="), std::string::npos) << serve;
}

// Asked to end by a signal, the window ends as when it is closed: status 0, and the door for
// later starts is gone with it.
TEST(SingleInstanceWindow, SigtermEndsTheWindowAsClosingItDoes) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run through scripts/test-env)";
  test::TempDir dir;
  const fs::path data = dir / "data";
  RunningWindow window(data, dir / "window.txt");
  ASSERT_GT(window.pid(), 0);
  ASSERT_TRUE(appears(data / "window.sock", 60s)) << window.log();
  const auto status = window.end(SIGTERM);
  ASSERT_TRUE(status) << window.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                               << window.log();
  EXPECT_FALSE(fs::exists(data / "window.sock"));
}

TEST(SingleInstanceWindow, AWindowStartBesideServeFailsNamingIt) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run through scripts/test-env)";
  test::TempDir dir;
  const fs::path data = dir / "data";
  test::BackgroundProgram serve({MERXEL_BIN, "serve"}, dir / "serve.txt", on(data));
  ASSERT_TRUE(serve.wait_for_line("MERXEL_URL=", 60s)) << serve.output();

  EXPECT_EQ(test::run_and_wait({MERXEL_BIN}, dir / "window.txt", 60s, on(data)), 1);
  const std::string window = read_text(dir / "window.txt");
  const std::string pid = std::to_string(serve.pid());
  EXPECT_NE(window.find("Merxel 已在运行 (进程 " + pid + ")"), std::string::npos) << window;
  // The refused window left the lock file alone: with serve as process 4321 it still reads "4321"
  // and a newline.
  EXPECT_EQ(read_text(data / "merxel.lock"), pid + "\n");
}

}  // namespace
}  // namespace merxel
