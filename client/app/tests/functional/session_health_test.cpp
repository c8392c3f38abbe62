// The session monitor against a real Chromium and a platform that signs the shop out: the
// application tells of it once through serve mode's event socket and marks the account, whether
// the open page notices or not; signing in again in the visible window brings it back; one look
// at a page between two addresses raises nothing.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_state.hpp"
#include "auth/instant.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/health_monitor.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "event_catalogue.hpp"
#include "setup.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/fixture_platform.hpp"
#include "support/loopback_http.hpp"
#include "support/page_script.hpp"
#include "support/served_app.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kInterval = 5s;
// What two looks cost beyond their intervals on a busy machine: each is bounded by the DevTools
// time-outs, and usually takes a few tens of milliseconds.
constexpr auto kLookSlack = 6s;

// A fixture platform with one account, served by the application in serve mode; the account's
// browser is stopped at the end.
class SessionHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = served.app.state().store.lock();
      auto added = test::add_fixture_platform(
          **store,
          {.site_url = site.base(), .login_url = site.login_url(), .home_url = site.home_url()});
      ASSERT_TRUE(added) << added.error().display();
      platform_id = *added;
    }
    auto [status, account] = served.invoke("create_account", {{"platformId", platform_id}});
    ASSERT_EQ(status, 200) << account;
    account_id = account["id"];
    profile = account["profile_path"];
  }

  void TearDown() override {
    auto port = account().debug_port;
    run_co([&]() -> asio::awaitable<bool> {
      co_await shutdown_browser(served.app.state().browser_host.browsers(), account_id, port,
                                profile);
      co_return true;
    }());
    for (auto until = SteadyClock::now() + 10s; profile_pid(profile) && SteadyClock::now() < until;)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(profile_pid(profile), std::nullopt) << "a browser of the test is still running";
  }

  Account account() {
    auto store = served.app.state().store.lock();
    return *(*store)->get_account(account_id);
  }

  json invoke_ok(const std::string& command, json args = json::object()) {
    if (args.is_object() && !args.contains("key")) args["accountId"] = account_id;
    auto [status, body] = served.invoke(command, args);
    EXPECT_EQ(status, 200) << command << ": " << body;
    return body;
  }

  std::string host() const { return host_of_url(site.base()); }

  // Runs a script in the platform page of the browser on the port; empty, or what failed.
  std::string in_page(std::uint16_t port, const std::string& script) {
    return test::run_in_page(port, host(), script);
  }

  // What the browser's page shows, once it satisfies `done` (bounded).
  std::string address_until(std::uint16_t port, const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds bound = 15s) {
    std::string shown;
    for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      shown = run_co(current_url(host(), port)).value_or("");
      if (done(shown)) break;
    }
    return shown;
  }

  // The user clicks the sign-in button once the sign-in page has loaded, and the status poll the
  // page runs sees the backend (which marks the account signed in).
  void sign_in(std::uint16_t port) {
    address_until(port,
                  [](const std::string& u) { return u.find("/login/") != std::string::npos; });
    ASSERT_EQ(in_page(port,
                      "new Promise((done, fail) => { const t0 = Date.now(); (function go() {"
                      "  const b = document.getElementById('signin');"
                      "  if (b && document.readyState === 'complete') { b.click(); done(true); }"
                      "  else if (Date.now() - t0 > 10000) fail(new Error('no sign-in page'));"
                      "  else setTimeout(go, 50); })(); })"),
              "");
    json status;
    for (auto until = SteadyClock::now() + 15s; SteadyClock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      status = invoke_ok("login_status");
      if (status["logged_in"] == true) break;
    }
    ASSERT_EQ(status["logged_in"], true) << status;
    ASSERT_EQ(account().state, AccountState::Normal);
  }

  // The next health event off the socket (others are skipped); null when none came in time.
  static json next_health(test::EventSocket& socket, std::chrono::milliseconds bound) {
    for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      auto text = socket.next(std::max(left, 1ms));
      if (text.empty()) break;
      auto frame = json::parse(text, nullptr, false);
      if (frame.is_object() && frame["event"] == event::Health::kName) return frame["payload"];
    }
    return nullptr;
  }

  test::FixtureSite site;
  test::ServedApp served;
  std::int64_t platform_id = 0;
  std::int64_t account_id = 0;
  std::string profile;
};

TEST_F(SessionHealth, DroppedSessionIsToldOnceWhetherThePageNoticesOrNotAndSigningInBringsItBack) {
  EXPECT_EQ(invoke_ok("set_setting", {{"key", "health_interval_seconds"}, {"value", 5}})["value"],
            5);
  auto socket = served.events();
  ASSERT_TRUE(socket);

  const std::uint16_t headless = invoke_ok("embed_browser");
  ASSERT_NO_FATAL_FAILURE(sign_in(headless));
  EXPECT_TRUE(next_health(*socket, kInterval * 2 + 1s).is_null())
      << "a healthy account was told of";

  // The platform signs the shop out; the open page does not notice and still shows the backend.
  auto dropped_at = SteadyClock::now();
  site.drop_sessions();
  json told = next_health(*socket, kInterval * 2 + kLookSlack);
  ASSERT_FALSE(told.is_null()) << "no health event within two intervals";
  auto took = SteadyClock::now() - dropped_at;
  EXPECT_LE(took, kInterval * 2 + kLookSlack);
  EXPECT_EQ(told["accountId"], account_id);
  EXPECT_EQ(told["kind"], "dropped");
  EXPECT_EQ(told["recovery"], false);
  EXPECT_EQ(told["state"], "need_login");
  EXPECT_EQ(told["note"], kSessionDroppedNote);
  const std::string at = told["at"];
  EXPECT_TRUE(parse_rfc3339(at)) << at;
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_EQ(account().state, AccountState::NeedLogin);
  EXPECT_EQ(address_until(headless, [](const std::string&) { return true; }), site.home_url())
      << "the monitor moved the page";
  // Told once: the next round looks again and stays quiet.
  EXPECT_TRUE(next_health(*socket, kInterval + 2s).is_null());

  // "重新登录": the visible window on the same page, where the user signs in again.
  json window = invoke_ok("open_login_window");
  const std::uint16_t headed = window["port"];
  EXPECT_FALSE(is_headless(window["pid"]));
  EXPECT_EQ(window["url"], site.home_url());
  ASSERT_NO_FATAL_FAILURE(sign_in(headed));
  json back = next_health(*socket, kInterval * 2 + kLookSlack);
  ASSERT_FALSE(back.is_null()) << "the recovery was not told";
  EXPECT_EQ(back["kind"], "back");
  EXPECT_EQ(back["recovery"], true);
  EXPECT_EQ(back["state"], "normal");
  EXPECT_EQ(back["note"], kSessionBackNote);

  // Back to headless, on backend pages that notice a lost session by themselves.
  site.set_pages_notice(true);
  const std::uint16_t again = invoke_ok("embed_browser");
  address_until(again, [&](const std::string& u) { return u == site.home_url(); });
  EXPECT_TRUE(next_health(*socket, kInterval + 2s).is_null());
  dropped_at = SteadyClock::now();
  site.drop_sessions();
  EXPECT_NE(address_until(
                again, [](const std::string& u) { return u.find("/login/") != std::string::npos; })
                .find("/login/"),
            std::string::npos)
      << "the page did not notice";
  told = next_health(*socket, kInterval * 2 + kLookSlack);
  ASSERT_FALSE(told.is_null()) << "no health event within two intervals";
  EXPECT_LE(SteadyClock::now() - dropped_at, kInterval * 2 + kLookSlack);
  EXPECT_EQ(told["state"], "need_login");
  EXPECT_EQ(account().state, AccountState::NeedLogin);
}

// Looks driven one by one with a monitor of the test's own (the application's waits an hour):
// a single look at the sign-in page, between two backend pages, is not a dropped session; two
// in a row are.
TEST_F(SessionHealth, OneLookMidNavigationIsNotFlagged) {
  invoke_ok("set_setting", {{"key", "health_interval_seconds"}, {"value", 3600}});
  std::mutex mutex;
  std::vector<HealthChange> changes;
  HealthMonitor monitor(served.app.state().store, served.app.state().environments,
                        {.interval = [] { return std::chrono::milliseconds(1h); },
                         .notify =
                             [&](const HealthChange& c) {
                               std::lock_guard lock(mutex);
                               changes.push_back(c);
                             }});
  auto round = [&] {
    run_co([&]() -> asio::awaitable<bool> {
      co_await monitor.round();
      co_return true;
    }());
  };
  auto go = [&](std::uint16_t port, const std::string& url) {
    ASSERT_EQ(in_page(port, "location.href = " + json(url).dump()), "");
    ASSERT_EQ(address_until(port, [&](const std::string& u) { return u == url; }), url);
  };

  const std::uint16_t port = invoke_ok("embed_browser");
  ASSERT_NO_FATAL_FAILURE(sign_in(port));
  round();
  go(port, site.login_url());
  round();
  go(port, site.base() + "/backend/orders");
  round();
  round();
  EXPECT_EQ(account().state, AccountState::Normal);
  EXPECT_TRUE(changes.empty());

  go(port, site.login_url());
  round();
  round();
  EXPECT_EQ(account().state, AccountState::NeedLogin);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].account_id, account_id);
  EXPECT_EQ(changes[0].kind, HealthKind::Dropped);
  EXPECT_FALSE(changes[0].recovery);
  EXPECT_EQ(changes[0].note, kSessionDroppedNote);
  // No shop has been recorded for the account: the notice names it by its label.
  EXPECT_EQ(changes[0].shop_name, account().label);
  EXPECT_FALSE(changes[0].shop_name.empty());
}

}  // namespace
}  // namespace merxel
