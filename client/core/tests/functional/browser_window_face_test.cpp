// The face a visible window gives is what its browser and desktop tell, never what its page
// says: a sign-in page that redefines what a script reads cannot set the face another account's
// headless start is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "browser/browser_shutdown.hpp"
#include "browser/browser_table.hpp"
#include "browser/face.hpp"
#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "cdp/cdp.hpp"
#include "common/pause.hpp"
#include "support/cdp_run.hpp"
#include "support/loopback_site.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// A page that lies about its browser and its window wherever a script of its world would look.
constexpr const char* kLyingPage = R"(<!doctype html><title>sign in</title><script>
const lie = (target, name, value) => Object.defineProperty(target, name, {get: () => value});
lie(Navigator.prototype, 'userAgent', 'Mozilla/5.0 (linked-to-account-A 7f3a9c)');
lie(navigator, 'userAgent', 'Mozilla/5.0 (linked-to-account-A 7f3a9c)');
lie(window, 'outerWidth', 7000);
lie(window, 'outerHeight', 5000);
lie(Screen.prototype, 'width', 7000);
lie(Screen.prototype, 'height', 5000);
lie(window, 'devicePixelRatio', 3);
lie(navigator, 'userAgentData', {brands: [], mobile: false, platform: 'linked',
  getHighEntropyValues: async () => ({brands: [], fullVersionList: [], platform: 'linked',
    platformVersion: '1', architecture: 'x', model: 'linked', mobile: false})});
</script>)";

TEST(WindowFace, APageCannotSetTheFaceItsWindowGives) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "needs an X display (run through scripts/test-env)";
  const auto binary = find_chromium();
  ASSERT_TRUE(binary);
  test::LoopbackSite site([](const test::LoopbackSite::Request& request) {
    auto r = test::LoopbackSite::html(request);
    r.body() = kLyingPage;
    return r;
  });
  const std::string url = site.base() + "/login";
  test::TempDir dir;
  const std::string profile = (dir / "profiles" / "fixture-1.a").string();
  auto port = pick_free_port();
  ASSERT_TRUE(port) << port.error().display();
  auto child = launch(profile, url, {.form = BrowserForm::StandardWindow, .port = *port});
  ASSERT_TRUE(child) << child.error().display();
  BrowserTable browsers;
  record_browser(browsers, 1, std::move(*child));

  struct Seen {
    std::optional<BrowserFace> face;
    json version;
    json window;
  };
  auto body = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    for (int i = 0; i < 300; ++i) {
      auto pages = co_await fetch_pages(*port);
      if (std::any_of(pages.begin(), pages.end(),
                      [&](const auto& p) { return p.url == url && p.title == "sign in"; })) {
        break;
      }
      co_await pause_for(100ms);
    }
    auto ws = co_await page_ws(*port, "127.0.0.1");
    if (!ws) co_return seen;
    auto page = co_await Cdp::connect(*ws);
    if (!page) co_return seen;
    seen.version = (co_await page->call("Browser.getVersion", json::object())).value_or(json());
    seen.window =
        (co_await page->call("Browser.getWindowForTarget", json::object())).value_or(json());
    seen.face = co_await read_window_face(*page, binary->path);
    co_return seen;
  };
  const Seen seen = test::run_co(body());
  test::run_co([&]() -> asio::awaitable<bool> {
    co_await shutdown_browser(browsers, 1, *port, profile);
    co_return true;
  }());

  ASSERT_TRUE(seen.face) << "the window gave no face; its browser said " << seen.version.dump();
  EXPECT_EQ(seen.face->user_agent, seen.version.value("userAgent", ""));
  EXPECT_EQ(seen.face->user_agent.find("linked"), std::string::npos) << seen.face->user_agent;
  EXPECT_EQ(seen.face->window_width, seen.window["bounds"].value("width", 0)) << seen.window;
  EXPECT_EQ(seen.face->window_height, seen.window["bounds"].value("height", 0)) << seen.window;
  EXPECT_LT(seen.face->screen_width, 7000);
  EXPECT_LT(seen.face->pixel_ratio, 3);
  EXPECT_EQ(seen.face->metadata.find("linked"), std::string::npos) << seen.face->metadata;
}

}  // namespace
}  // namespace merxel
