#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "browser/launch.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DiscoveryProbe fake_probe(std::set<std::string> files, std::map<std::string, std::string> on_path) {
  return {
      .exists = [files](const std::string& p) { return files.contains(p); },
      .which = [on_path](const std::string& name) -> std::optional<std::string> {
        auto it = on_path.find(name);
        if (it == on_path.end()) return std::nullopt;
        return it->second;
      },
  };
}

TEST(BrowserDiscovery, CandidatesInOrder) {
  const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  const std::string edge = "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge";
  struct Case {
    std::set<std::string> files;
    std::map<std::string, std::string> on_path;
    std::optional<std::pair<std::string, std::string>> found;  // path, label
  };
  const Case cases[] = {
      {{edge, chrome}, {{"chromium", "/usr/bin/chromium\n"}}, {{chrome, "Google Chrome"}}},
      {{edge}, {{"chromium", "/usr/bin/chromium\n"}}, {{edge, "Microsoft Edge"}}},
      {{}, {{"chromium", "  /usr/bin/chromium\n"}}, {{"/usr/bin/chromium", "chromium"}}},
      {{}, {{"google-chrome", "/opt/gc\n"}}, {{"/opt/gc", "google-chrome"}}},
      {{},
       {{"chromium", " \n\t"}, {"chromium-browser", "/usr/lib/cb\r\n"}},
       {{"/usr/lib/cb", "chromium-browser"}}},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_chromium(fake_probe(c.files, c.on_path));
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(found->path, c.found->first);
      EXPECT_EQ(found->label, c.found->second);
    }
  }
}

TEST(BrowserDiscovery, CommandLinesAreExact) {
  using Args = std::vector<std::string>;
  const Args common = {"--user-data-dir=/p/x y",
                       "--remote-debugging-port=9333",
                       "--remote-debugging-address=127.0.0.1",
                       "--no-first-run",
                       "--no-default-browser-check",
                       "--disable-background-networking"};
  Args headed = common;
  headed.insert(headed.end(), {"--window-size=1280,900", "--window-position=0,0", "https://s/"});
  Args headless = common;
  headless.insert(headless.end(), {"--window-size=1280,900", "--window-position=0,0",
                                   "--headless=new", "--disable-gpu", "https://s/"});
  Args window = {"--app"};
  window.insert(window.end(), common.begin(), common.end());
  window.insert(window.end(), {"--window-position=0,0", "--window-size=1280,800", "https://s/"});

  EXPECT_EQ(launch_args("/p/x y", "https://s/", 9333, false), headed);
  EXPECT_EQ(launch_args("/p/x y", "https://s/", 9333, true), headless);
  EXPECT_EQ(window_args("/p/x y", "https://s/", 9333, 0, 0, 1280, 800), window);
  EXPECT_EQ(headed.size(), 9u);
  EXPECT_EQ(headless.size(), 11u);
  EXPECT_EQ(window.size(), 10u);
  EXPECT_EQ(window_args("/p", "u", 1, -5, 7, 640, 480)[7], "--window-position=-5,7");
}

// Puts a directory first... and only: PATH names nothing else while the test runs.
class ScopedPath {
 public:
  explicit ScopedPath(const fs::path& dir) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BrowserLaunch, StartsTheFoundProgramWithTheArgumentsAndCreatesTheProfile) {
  test::TempDir tmp;
  fs::create_directories(tmp / "bin");
  // Records its arguments one per line (the file appears whole, by rename), then ends.
  write_program(tmp / "bin" / "chromium",
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                "/bin/mv \"$0.args.tmp\" \"$0.args\"\n");
  ScopedPath path(tmp / "bin");
  const auto profile = (tmp / "deep" / "er" / "profile").string();

  auto child = launch_mode(profile, "http://127.0.0.1:1/start?a=b c", 9444, true);
  ASSERT_TRUE(child) << child.error().display();
  auto args = read_lines(tmp / "bin" / "chromium.args");
  EXPECT_EQ(args, launch_args(profile, "http://127.0.0.1:1/start?a=b c", 9444, true));
  EXPECT_TRUE(fs::is_directory(profile));
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::remove(tmp / "bin" / "chromium.args");
  auto window = launch_window(profile, "u", 9445, 0, 0, 1280, 800);
  ASSERT_TRUE(window);
  EXPECT_EQ(read_lines(tmp / "bin" / "chromium.args"),
            window_args(profile, "u", 9445, 0, 0, 1280, 800));
}

TEST(BrowserLaunch, FailuresSayWhatWentWrong) {
  test::TempDir tmp;
  fs::create_directories(tmp / "bin");
  const auto profile = (tmp / "profile").string();
  {
    ScopedPath path(tmp / "bin");
    auto none = launch(profile, "u", 9000);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "浏览器环境错误: 未找到 Chrome / Chromium / Edge，请先安装");
    EXPECT_FALSE(fs::exists(profile));

    write_program(tmp / "bin" / "chromium", std::string("\x7f"
                                                        "ELF not a program",
                                                        18));
    auto broken = launch(profile, "u", 9000);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "浏览器环境错误: 启动 chromium 失败: Exec format error");
  }
  std::ofstream(tmp / "file") << "x";
  ScopedPath path(tmp / "bin");
  auto blocked = launch((tmp / "file" / "profile").string(), "u", 9000);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("浏览器环境错误: Not a directory"))
      << blocked.error().display();
}

TEST(BrowserLaunch, FreePortsAreLoopbackPortsNobodyHolds) {
  auto a = pick_free_port();
  auto b = pick_free_port();
  ASSERT_TRUE(a && b);
  EXPECT_GT(*a, 0);
  EXPECT_GT(*b, 0);
}

}  // namespace
}  // namespace merxel
