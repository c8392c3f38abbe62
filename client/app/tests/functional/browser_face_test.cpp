// The shop's site sees one browser whichever form the account's environment runs in: a session
// the site tied to the browser that signed in holds through switches to headless and back on a
// busy machine, and the page shows the same browser, languages, screen, time zone and viewport
// in both forms — before any window has run as well as after one has.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/launch.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "os/process.hpp"
#include "support/browser_identity_site.hpp"
#include "support/cdp_run.hpp"
#include "support/cpu_load.hpp"
#include "support/faults_browser_procs.hpp"
#include "support/fixture_platform.hpp"
#include "support/page_script.hpp"
#include "support/served_app.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;

// What the page of either form tells the site about its browser and screen.
constexpr const char* kShownFace = R"((async () => {
  const ua = navigator.userAgentData;
  return {
    userAgent: navigator.userAgent,
    brands: ua.brands, platform: ua.platform, mobile: ua.mobile,
    hints: await ua.getHighEntropyValues(['architecture', 'bitness', 'formFactors',
        'fullVersionList', 'model', 'platformVersion', 'uaFullVersion', 'wow64']),
    languages: navigator.languages,
    screen: [screen.width, screen.height, screen.availWidth, screen.availHeight, screen.colorDepth],
    pixelRatio: devicePixelRatio,
    timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    viewport: [innerWidth, innerHeight],
  };
})())";

class SameBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY"))
        << "headed windows need a display: run under scripts/test-env";
    std::int64_t platform_id = 0;
    {
      auto store = served.app.state().store.lock();
      auto added = test::add_fixture_platform(**store, {.site_url = site.url("/"),
                                                        .login_url = site.url("/login"),
                                                        .home_url = site.url("/shop")});
      ASSERT_TRUE(added) << added.error().display();
      platform_id = *added;
    }
    auto account = served.app.call("create_account", {{"platformId", platform_id}});
    ASSERT_TRUE(account) << test::outcome_of(account);
    account_id = (*account)["id"];
    auto store = served.app.state().store.lock();
    profile = (*store)->get_account(account_id)->profile_path.value_or("");
  }

  void TearDown() override {
    run_co([&]() -> asio::awaitable<bool> {
      co_await served.app.state().environments.stop(account_id);
      co_return true;
    }());
    auto left = test::await_gone(test::profile_processes(profile), 10s);
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profile outlived the stop";
  }

  // One environment command for the account, through serve mode's HTTP door or straight to
  // the dispatcher; "ok" or what failed.
  std::string call(const std::string& name) {
    if (through_serve) {
      auto [status, body] = served.invoke(name, {{"accountId", account_id}});
      return status == 200 ? "ok" : body.dump();
    }
    return test::outcome_of(served.app.call(name, {{"accountId", account_id}}));
  }

  std::uint16_t port() {
    auto store = served.app.state().store.lock();
    return (*store)->get_account(account_id)->debug_port.value_or(0);
  }

  json shown_face() { return test::page_value(port(), "", kShownFace); }

  // Moves the account's page to `path` of the site and waits until the site has checked it.
  void visit(const std::string& path) {
    test::page_value(port(), "", "location.href = '" + site.url(path) + "'");
    EXPECT_TRUE(site.saw(path)) << path << " never reached the site";
  }

  test::IdentitySite site;
  test::ServedApp served;
  bool through_serve = false;
  std::int64_t account_id = 0;
  std::string profile;
};

TEST_F(SameBrowser, TheSignInSessionHoldsThroughSwitchesOnABusyMachine) {
  test::CpuLoad load;
  ASSERT_EQ(call("open_login_window"), "ok");
  ASSERT_TRUE(site.signed_in()) << "the sign-in page was not asked for";
  visit("/shop?signed-in");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string n = std::to_string(round);
    // The switch's own start asks for the page the window showed.
    ASSERT_EQ(call("embed_browser"), "ok");
    visit("/shop?headless=" + n);
    // The page's own new tab and requests.
    test::page_value(port(), "", "window.open('" + site.url("/shop?tab=" + n) + "'); true",
                     test::AsUser::Yes);
    EXPECT_TRUE(site.saw("/shop?tab=" + n)) << "the new tab never asked for its page";
    test::page_value(port(), "", "fetch('/shop?fetch=" + n + "').then(r => r.status)");
    EXPECT_TRUE(site.saw("/shop?fetch=" + n));
    EXPECT_EQ(site.ended_by(), "");

    ASSERT_EQ(call("detach_browser"), "ok");
    visit("/shop?window=" + n);
    EXPECT_EQ(site.ended_by(), "");
  }
  EXPECT_TRUE(site.signed_in());
  for (const auto& line : site.checked()) EXPECT_EQ(line.find("Headless"), std::string::npos);

  // The same profile headless with the browser's own headless face is another browser to the
  // site: what the switches above would have met without the window's face.
  run_co([&]() -> asio::awaitable<bool> {
    co_await served.app.state().environments.stop(account_id);
    co_return true;
  }());
  auto own = launch(profile, site.url("/shop?own-face"), {.form = BrowserForm::Headless});
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_TRUE(site.saw("/shop?own-face"));
  EXPECT_NE(site.ended_by().find("User-Agent"), std::string::npos) << site.ended_by();
  own->kill();
}

TEST_F(SameBrowser, BothFormsShowTheSameBrowserThroughServeMode) {
  through_serve = true;
  // Before any window of this browser has run: what the headless start derives.
  ASSERT_EQ(call("embed_browser"), "ok");
  const json derived = shown_face();
  ASSERT_TRUE(derived.is_object()) << derived.dump();
  EXPECT_EQ(derived["userAgent"].get<std::string>().find("Headless"), std::string::npos);
  run_co([&]() -> asio::awaitable<bool> {
    co_await served.app.state().environments.stop(account_id);
    co_return true;
  }());

  // The sign-in window: a standard window.
  ASSERT_EQ(call("open_login_window"), "ok");
  const json window = shown_face();
  EXPECT_EQ(window, derived);
  ASSERT_EQ(call("embed_browser"), "ok");
  EXPECT_EQ(shown_face(), window);

  // While a picture is taken the viewport is the pictures' fixed one; nothing else changes, and
  // the site still sees the browser that signed in.
  {
    json expected = window;
    expected["viewport"] = {kViewportWidth, kViewportHeight};
    // The lock lasts as long as its connection: the page is read while the connection is open.
    const std::string failed = run_co([&]() -> asio::awaitable<std::string> {
      auto locked = co_await open_locked_page(port(), "");
      if (!locked) co_return locked.error().display();
      EXPECT_EQ(shown_face(), expected);
      test::page_value(port(), "", "fetch('/shop?while-locked').then(r => r.status)");
      co_return "";
    }());
    ASSERT_EQ(failed, "");
    EXPECT_TRUE(site.saw("/shop?while-locked"));
  }

  // The workspace's window is an app window of another size: the headless form follows it.
  ASSERT_EQ(call("detach_browser"), "ok");
  const json app_window = shown_face();
  EXPECT_NE(app_window["viewport"], window["viewport"]);
  ASSERT_EQ(call("embed_browser"), "ok");
  EXPECT_EQ(shown_face(), app_window);
  EXPECT_EQ(site.ended_by(), "");
}

}  // namespace
}  // namespace merxel
