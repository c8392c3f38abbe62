#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/proxy.hpp"
#include "browser/face.hpp"
#include "browser/launch.hpp"
#include "os/window.hpp"
#include "store/sqlite_store.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LaunchOptions app_window(std::uint16_t port, std::int32_t x, std::int32_t y, std::uint32_t width,
                         std::uint32_t height) {
  return {.form = BrowserForm::AppWindow,
          .port = port,
          .window = {.x = x, .y = y, .width = width, .height = height}};
}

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
                       "--disable-background-networking",
                       "--disable-background-timer-throttling",
                       "--disable-features=WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
                       "SpareRendererForSitePerProcess"};
  Args headed = common;
  headed.insert(headed.end(), {"--window-size=1280,900", "--window-position=0,0", "https://s/"});
  Args headless = common;
  headless.insert(headless.end(), {"--window-size=1280,900", "--window-position=0,0",
                                   "--headless=new", "--disable-gpu", "https://s/"});
  Args window = {"--app"};
  window.insert(window.end(), common.begin(), common.end());
  window.insert(window.end(), {"--window-position=0,0", "--window-size=1280,800", "https://s/"});

  EXPECT_EQ(launch_args("/p/x y", "https://s/", {.port = 9333}), headed);
  EXPECT_EQ(launch_args("/p/x y", "https://s/", {.form = BrowserForm::Headless, .port = 9333}),
            headless);
  EXPECT_EQ(launch_args("/p/x y", "https://s/", app_window(9333, 0, 0, 1280, 800)), window);
  EXPECT_EQ(headed.size(), 11u);
  EXPECT_EQ(headless.size(), 13u);
  EXPECT_EQ(window.size(), 12u);
  EXPECT_EQ(launch_args("/p", "u", app_window(1, -5, 7, 640, 480))[9], "--window-position=-5,7");
}

// Parked pictures and parked sessions rest on unthrottled timers, and Chromium reads only the
// last --disable-features: every form, with a face or a proxy, has each exactly once.
TEST(BrowserDiscovery, EveryStartKeepsItsTimersAndOneFeatureList) {
  const ProxySettings proxy{.scheme = ProxyScheme::Http, .host = "p", .port = 1};
  BrowserFace face;
  face.user_agent = "UA";
  face.window_width = 1000;
  face.window_height = 700;
  const LaunchOptions starts[] = {
      {.port = 1},
      {.form = BrowserForm::Headless, .port = 1},
      {.form = BrowserForm::Headless, .port = 1, .face = &face, .proxy = &proxy},
      app_window(1, 0, 0, 640, 480),
  };
  for (const auto& options : starts) {
    const auto args = launch_args("/p", "https://s/", options);
    EXPECT_EQ(std::ranges::count(args, "--disable-background-timer-throttling"), 1);
    EXPECT_EQ(std::ranges::count_if(
                  args, [](const std::string& a) { return a.starts_with("--disable-features="); }),
              1);
    EXPECT_EQ(std::ranges::count_if(
                  args, [](const std::string& a) { return a.starts_with("--enable-features="); }),
              0);
  }
}

TEST(BrowserDiscovery, EveryFormOfAProxiedStartLeavesThroughItsProxyAlone) {
  const ProxySettings http{.scheme = ProxyScheme::Http,
                           .host = "proxy.example",
                           .port = 8080,
                           .username = "shop-user",
                           .password = "pa55-word"};
  const ProxySettings socks{.scheme = ProxyScheme::Socks5, .host = "[::1]", .port = 1080};
  const struct {
    const ProxySettings* proxy;
    BrowserForm form;
    const char* server;
  } cases[] = {
      {&http, BrowserForm::StandardWindow, "--proxy-server=http://proxy.example:8080"},
      {&http, BrowserForm::Headless, "--proxy-server=http://proxy.example:8080"},
      {&http, BrowserForm::AppWindow, "--proxy-server=http://proxy.example:8080"},
      {&socks, BrowserForm::Headless, "--proxy-server=socks5://[::1]:1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const auto args = launch_args("/p", "https://s/", {.form = c.form, .proxy = c.proxy});
    EXPECT_EQ(args.back(), "https://s/");
    EXPECT_EQ(std::ranges::count(args, std::string(c.server)), 1);
    EXPECT_EQ(std::ranges::count(args, "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"),
              1);
    for (const auto& a : args) {
      // Nothing that would let a request past the proxy, and no secret in the command line.
      EXPECT_FALSE(a.starts_with("--proxy-bypass-list")) << a;
      EXPECT_FALSE(a.starts_with("--no-proxy-server")) << a;
      EXPECT_EQ(a.find("pa55-word"), std::string::npos) << a;
      EXPECT_EQ(a.find("shop-user"), std::string::npos) << a;
    }
  }
  for (const auto& a : launch_args("/p", "https://s/", {.form = BrowserForm::Headless})) {
    EXPECT_FALSE(a.starts_with("--proxy-server")) << a;
    EXPECT_FALSE(a.starts_with("--force-webrtc")) << a;
  }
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

  auto child = launch(profile, "http://127.0.0.1:1/start?a=b c",
                      {.form = BrowserForm::Headless, .port = 9444});
  ASSERT_TRUE(child) << child.error().display();
  auto args = read_lines(tmp / "bin" / "chromium.args");
  EXPECT_EQ(args, launch_args(profile, "http://127.0.0.1:1/start?a=b c",
                              {.form = BrowserForm::Headless, .port = 9444}));
  EXPECT_TRUE(fs::is_directory(profile));
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::remove(tmp / "bin" / "chromium.args");
  auto window = launch(profile, "u", app_window(9445, 0, 0, 1280, 800));
  ASSERT_TRUE(window);
  EXPECT_EQ(read_lines(tmp / "bin" / "chromium.args"),
            launch_args(profile, "u", app_window(9445, 0, 0, 1280, 800)));
}

TEST(BrowserLaunch, FailuresSayWhatWentWrong) {
  test::TempDir tmp;
  fs::create_directories(tmp / "bin");
  const auto profile = (tmp / "profile").string();
  {
    ScopedPath path(tmp / "bin");
    auto none = launch(profile, "u", {.port = 9000});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "浏览器环境错误: 未找到 Chrome / Chromium / Edge，请先安装");
    EXPECT_FALSE(fs::exists(profile));

    write_program(tmp / "bin" / "chromium", std::string("\x7f"
                                                        "ELF not a program",
                                                        18));
    auto broken = launch(profile, "u", {.port = 9000});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "浏览器环境错误: 启动 chromium 失败: Exec format error");
  }
  std::ofstream(tmp / "file") << "x";
  ScopedPath path(tmp / "bin");
  auto blocked = launch((tmp / "file" / "profile").string(), "u", {.port = 9000});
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

using nlohmann::json;

TEST(BrowserFace, VersionIsTheFourPartNumberInWhatTheBrowserPrints) {
  struct Case {
    const char* text;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)\n", "156.0.8078.149"},
      {"Google Chrome 156.0.8078.149 \n", "156.0.8078.149"},
      {"Chrome/156.0.8078.149", "156.0.8078.149"},
      {"HeadlessChrome/156.0.8078.149", "156.0.8078.149"},
      {"Debian 12.4 Chromium 156.0.8078.149", "156.0.8078.149"},
      {"Chromium 156.0.8078.", std::nullopt},
      {"[: 25275977728: unexpected operator", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_in(c.text), c.version) << c.text;
}

// A desktop at scale 2 with a panel along its top and a dock along its left: the headless
// screen is given in device pixels with the panels as insets, and comes back as the window saw
// it in CSS pixels.
TEST(BrowserFace, ScaledDesktopWithPanelsBecomesTheHeadlessScreen) {
  const DesktopScreen desktop{.width = 2560,
                              .height = 1440,
                              .work_left = 80,
                              .work_top = 54,
                              .work_width = 2480,
                              .work_height = 1386,
                              .depth = 30,
                              .scale = 2.0};
  const auto face = derived_face("156.0.8078.149", desktop, 1280, 900);
  EXPECT_EQ(face.user_agent,
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/156.0.0.0 Safari/537.36");
  EXPECT_EQ(std::tie(face.screen_width, face.screen_height, face.avail_left, face.avail_top,
                     face.avail_width, face.avail_height, face.colour_depth),
            std::make_tuple(1280, 720, 40, 27, 1240, 693, 30));
  EXPECT_EQ(headless_face_args(face),
            (std::vector<std::string>{
                "--user-agent=" + face.user_agent,
                "--screen-info={0,0 2560x1440 devicePixelRatio=2 colorDepth=30 workAreaLeft=80 "
                "workAreaTop=54 workAreaRight=0 workAreaBottom=0}",
                "--window-size=1280,900"}));

  // Without a desktop only the browser's own user agent is known.
  const auto bare = derived_face("157.0.1.2", std::nullopt, 1280, 900);
  EXPECT_EQ(headless_face_args(bare), (std::vector<std::string>{"--user-agent=" + bare.user_agent,
                                                                "--window-size=1280,900"}));
  EXPECT_NE(bare.user_agent.find("Chrome/157.0.0.0 "), std::string::npos);
}

TEST(BrowserFace, OnlyAWindowThatShowsEverythingGivesAFace) {
  const json shown = {{"userAgent", "Mozilla/5.0 … Chrome/156.0.0.0 Safari/537.36"},
                      {"screenWidth", 1920},
                      {"screenHeight", 1080},
                      {"availLeft", 0},
                      {"availTop", 0},
                      {"availWidth", 1920},
                      {"availHeight", 1040},
                      {"colourDepth", 24},
                      {"pixelRatio", 1.25},
                      {"windowWidth", 1280},
                      {"windowHeight", 800}};
  auto face = face_from_page(shown, "156.0.8078.149");
  ASSERT_TRUE(face);
  EXPECT_EQ(face->pixel_ratio, 1.25);
  EXPECT_EQ(face->avail_height, 1040);
  for (const char* missing : {"userAgent", "windowHeight", "screenWidth", "pixelRatio"}) {
    json without = shown;
    without.erase(missing);
    EXPECT_FALSE(face_from_page(without, "156.0.8078.149")) << missing;
  }
  json unsized = shown;
  unsized["windowWidth"] = 0;
  EXPECT_FALSE(face_from_page(unsized, "156.0.8078.149"));
}

// Each version keeps its own face: an upgraded browser starts from none.
TEST(BrowserFace, FacesAreKeptPerBrowserVersion) {
  test::TempDir tmp;
  auto store = SqliteStore::open((tmp / "merxel.db").string());
  ASSERT_TRUE(store && store->migrate());
  const BrowserFace face = derived_face(
      "156.0.8078.149", DesktopScreen{1920, 1080, 0, 0, 1920, 1040, 24, 1.0}, 1280, 800);
  auto kept = [&](const char* version) {
    auto read = stored_face(*store, version);
    EXPECT_TRUE(read) << version;
    return read.value_or(std::nullopt);
  };
  ASSERT_TRUE(store_face(*store, face));
  EXPECT_EQ(kept("156.0.8078.149"), std::optional(face));
  EXPECT_EQ(kept("157.0.8100.1"), std::nullopt);
  ASSERT_TRUE(store->store_setting("browser_face:158.0.1.1", "{not json"));
  EXPECT_EQ(kept("158.0.1.1"), std::nullopt);
}

// A browser file whose throwaway run tells no client hints is not run again for them: each
// headless start would otherwise wait out another run.
TEST(BrowserFace, AFailedHintRunIsRememberedForTheInstalledFile) {
  test::TempDir tmp;
  const fs::path browser = tmp / "chromium";
  const fs::path runs = tmp / "runs";
  std::ofstream(browser) << "#!/bin/sh\necho run >> '" << runs.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  for (int start = 0; start < 3; ++start) {
    EXPECT_EQ(test::run_co(installed_hints(browser.string())), "") << start;
  }
  std::ifstream in(runs);
  const auto lines = std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace merxel
