#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_state.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "os/process.hpp"
#include "os/window.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/fixture_platform.hpp"
#include "support/page_script.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string cmdline_text(std::uint32_t pid) {
  auto c = process_cmdline(pid);
  return c.value_or("");
}

// One fixture platform with one account, as a user of the application would have them: the
// platform row is made by hand (the seed leaves a non-empty table alone), the account through
// the command.
class BrowserEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = app.state().store.lock();
      ASSERT_TRUE(store);
      auto added = test::add_fixture_platform(
          **store,
          {.site_url = site.base(), .login_url = site.login_url(), .home_url = site.home_url()});
      ASSERT_TRUE(added) << added.error().display();
    }
    auto platforms = app.call("list_platforms");
    ASSERT_TRUE(platforms);
    for (const auto& p : *platforms) {
      if (p["code"] == "fixture") platform_id = p["id"];
    }
    auto account = app.call("create_account", {{"platformId", platform_id}});
    ASSERT_TRUE(account) << account.error().message;
    account_id = (*account)["id"];
    profile = (*account)["profile_path"];
  }

  // Stops what the test started and checks that nothing of the profile is left.
  void TearDown() override {
    auto port = account().debug_port;
    run_co([&]() -> asio::awaitable<bool> {
      co_await shutdown_browser(app.state().browser_host.browsers(), account_id, port, profile);
      co_return true;
    }());
    auto until = SteadyClock::now() + 10s;
    while (profile_pid(profile) && SteadyClock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(profile_pid(profile), std::nullopt) << "a browser of the test is still running";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")));
  }

  Account account() {
    auto store = app.state().store.lock();
    return *(*store)->get_account(account_id);
  }

  Json call_ok(const std::string& name) {
    auto reply = app.call(name, {{"accountId", account_id}});
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error().message);
    return reply ? *reply : Json();
  }

  // Polls the status the way the page does, until `done` or the bound.
  Json status_until(const std::function<bool(const Json&)>& done,
                    std::chrono::milliseconds bound = 15s) {
    Json last;
    for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      last = call_ok("login_status");
      if (done(last)) break;
    }
    return last;
  }

  // The address a browser's page shows, once it shows `expected` (bounded).
  std::string address_becomes(std::uint16_t port, const std::string& expected) {
    std::string shown;
    for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      shown = run_co([&]() -> asio::awaitable<std::string> {
        co_return (co_await current_url(host(), port)).value_or("");
      }());
      if (shown == expected) break;
    }
    return shown;
  }

  // Runs a script in the platform page of the browser, as the user's clicks would.
  void in_page(std::uint16_t port, const std::string& script) {
    const std::string done = test::run_in_page(port, host(), script);
    EXPECT_EQ(done, "") << script;
  }

  std::string host() const { return host_of_url(site.login_url()); }

  test::FixtureSite site;
  test::TestApp app;
  std::int64_t platform_id = 0;
  std::int64_t account_id = 0;
  std::string profile;
};

TEST_F(BrowserEnvironment, SignInThenSwitchHeadlessAndHeadedOnTheSamePage) {
  // A visible window on the sign-in page.
  Json window = call_ok("open_login_window");
  const std::uint16_t login_port = window["port"];
  EXPECT_GT(window["pid"].get<std::uint32_t>(), 0u);
  EXPECT_EQ(window["url"], site.login_url());
  EXPECT_EQ(account().debug_port, login_port);
  EXPECT_FALSE(is_headless(window["pid"]));

  Json s = status_until(
      [](const Json& j) { return !j["pages"].empty() && j["pages"][0]["title"] != ""; });
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["port"], login_port);
  EXPECT_EQ(s["logged_in"], false);
  EXPECT_EQ(s["note"], "仍在登录页");
  EXPECT_EQ(account().state, AccountState::NeedLogin);

  // The window answers: opening it again starts nothing.
  Json again = call_ok("open_login_window");
  EXPECT_EQ(again["pid"], 0);
  EXPECT_EQ(again["port"], login_port);
  EXPECT_EQ(again["url"], site.login_url());

  // The user signs in on the platform's page.
  // Clicked once the page has finished loading, as a person would: a submission while the
  // first load is still under way can be lost.
  in_page(login_port,
          "new Promise((done, fail) => { const t0 = Date.now(); (function go() {"
          "  const b = document.getElementById('signin');"
          "  if (b && document.readyState === 'complete') { b.click(); done(true); }"
          "  else if (Date.now() - t0 > 10000) fail(new Error('the sign-in page did not load'));"
          "  else setTimeout(go, 50); })(); })");
  s = status_until([](const Json& j) { return j["logged_in"] == true; });
  EXPECT_EQ(s["note"], "已进入后台页面");
  EXPECT_EQ(account().state, AccountState::Normal);
  const auto signed_in_at = account().last_login_at;
  EXPECT_TRUE(signed_in_at.has_value());
  // Polling on changes nothing once the account is normal.
  EXPECT_EQ(call_ok("login_status")["logged_in"], true);
  EXPECT_EQ(account().last_login_at, signed_in_at);

  // The list may show the backend's address while the sign-in's redirect is still loading;
  // the user moves on once the page is there.
  ASSERT_EQ(address_becomes(login_port, site.home_url()), site.home_url());

  // ...and goes on to a page of the backend that is not its home page.
  const std::string orders = site.base() + "/backend/orders?page=2";
  in_page(login_port, "location.href = '/backend/orders?page=2'");
  ASSERT_EQ(address_becomes(login_port, orders), orders);

  // Embedded: restarted headless on the same page, signed in, on a new port.
  Json embedded = call_ok("embed_browser");
  ASSERT_TRUE(embedded.is_number_unsigned());
  const std::uint16_t headless_port = embedded;
  EXPECT_NE(headless_port, login_port);
  EXPECT_EQ(account().debug_port, headless_port);
  auto headless_pid = profile_pid(profile);
  ASSERT_TRUE(headless_pid);
  EXPECT_TRUE(is_headless(*headless_pid));
  EXPECT_EQ(address_becomes(headless_port, orders), orders) << "the sign-in did not survive";

  // Embedding again changes nothing.
  EXPECT_EQ(call_ok("embed_browser"), headless_port);
  EXPECT_EQ(profile_pid(profile), headless_pid);

  // Detached: an app window of 1280 × 800 on the same page.
  Json detached = call_ok("detach_browser");
  const std::uint32_t window_pid = detached["pid"];
  const std::uint16_t window_port = detached["port"];
  EXPECT_NE(window_port, headless_port);
  EXPECT_EQ(detached["url"], orders);
  EXPECT_EQ(account().debug_port, window_port);
  EXPECT_FALSE(is_headless(window_pid));
  const std::string cmdline = cmdline_text(window_pid);
  EXPECT_NE(cmdline.find("--app"), std::string::npos);
  EXPECT_NE(cmdline.find("--window-size=1280,800"), std::string::npos);
  EXPECT_NE(cmdline.find("--window-position=0,0"), std::string::npos);
  EXPECT_EQ(address_becomes(window_port, orders), orders);

  // Detached again: the same window is only shown, nothing restarts.
  auto hidden = set_process_windows_visible(window_pid, false);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(count_visible_windows(window_pid), 0);
  Json shown = call_ok("detach_browser");
  EXPECT_EQ(shown["pid"], window_pid);
  EXPECT_EQ(shown["port"], window_port);
  EXPECT_EQ(shown["url"], orders);
  EXPECT_GE(count_visible_windows(window_pid).value_or(0), 1);
  EXPECT_EQ(profile_pid(profile), window_pid);

  // Back to embedded: the headed window restarts headless on the same page.
  const std::uint16_t back = call_ok("embed_browser");
  EXPECT_NE(back, window_port);
  EXPECT_EQ(address_becomes(back, orders), orders);
}

TEST_F(BrowserEnvironment, WindowClosedByTheUser) {
  Json window = call_ok("open_login_window");
  const std::uint16_t port = window["port"];
  status_until([](const Json& j) { return j["running"] == true; });

  // The user closes the window: the browser ends, the port stays stored.
  ASSERT_TRUE(run_co(graceful_shutdown(port)));
  auto until = SteadyClock::now() + 10s;
  while (profile_pid(profile) && SteadyClock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(profile_pid(profile), std::nullopt);

  Json s = call_ok("login_status");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["port"], port);
  EXPECT_EQ(s["note"], "调试端口无响应，窗口可能已关闭");

  // Detaching opens a standard window on the platform's home page.
  Json detached = call_ok("detach_browser");
  EXPECT_GT(detached["pid"].get<std::uint32_t>(), 0u);
  EXPECT_NE(detached["port"], port);
  EXPECT_EQ(detached["url"], site.home_url());
  // No pause follows a standard start: the browser is read once it lists its page.
  status_until([](const Json& j) { return j["running"] == true; });
  const std::string cmdline = cmdline_text(detached["pid"]);
  EXPECT_EQ(cmdline.find("--app"), std::string::npos);
  EXPECT_EQ(cmdline.find("--headless"), std::string::npos);
  EXPECT_NE(cmdline.find("--window-size=1280,900"), std::string::npos);
}

}  // namespace
}  // namespace merxel
