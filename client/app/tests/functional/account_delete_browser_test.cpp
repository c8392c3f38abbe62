// Deleting a shop that runs: a signed-in account behind an authenticating proxy, its browser
// headless, is deleted, restored with its sign-in, deleted again and purged, with real Chromium,
// the real keychain and a real proxy.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "os/process.hpp"
#include "os/secret_store.hpp"
#include "support/browser_identity_site.hpp"
#include "support/cdp_run.hpp"
#include "support/faults_browser_procs.hpp"
#include "support/fixture_platform.hpp"
#include "support/proxy_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::outcome_of;
using namespace std::chrono_literals;

// The .test ending is reserved and has no public DNS entry; the proxy is given this name at its
// start, and the shop's pages are addressed by it.
constexpr const char* kShopName = "shop.merxel.test";
constexpr const char* kUser = "shop-user";
constexpr const char* kPassword = "Del3teMe9911";

// Sets up the chain a signed-in shop needs, in order: display and keychain checked, proxy started,
// app on its own data directory, a platform pointing at the local site, then the account. The test
// body changes only that account.
class DeleteRunningShop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY"))
        << "the sign-in window needs a display: run under scripts/test-env";
    ASSERT_TRUE(secret_store_connect())
        << "the keychain daemon is needed: run under scripts/test-env";
    proxy = test::ProxyServer::tinyproxy(proxy_dir.path(), {{kUser, kPassword}}, "127.0.0.2",
                                         {kShopName});
    app = std::make_unique<test::TestApp>(data.path());
    std::int64_t platform_id = 0;
    {
      // The inner block releases the store lock before create_account is called below.
      auto store = app->state().store.lock();
      auto added = test::add_fixture_platform(
          **store, {.site_url = shop("/"), .login_url = shop("/login"), .home_url = shop("/shop")});
      ASSERT_TRUE(added) << added.error().display();
      platform_id = *added;
    }
    auto account = app->call("create_account", {{"platformId", platform_id}});
    ASSERT_TRUE(account) << outcome_of(account);
    account_id = (*account)["id"];
    profile = (*account)["profile_path"];
  }

  // Runs even when SetUp stopped at a failed assertion, so the app may be null and the account id
  // still 0.
  void TearDown() override {
    if (app && account_id != 0) {
      // Stopping the environment is a coroutine, so it is run to its end here before the processes
      // are counted.
      test::run_co([&]() -> asio::awaitable<bool> {
        co_await app->state().environments.stop(account_id);
        co_return true;
      }());
    }
    // Processes get 10 seconds to go by themselves. Those left are killed so they cannot disturb
    // later tests, but the list was taken before the kill, so they still fail this one.
    auto left = test::await_gone(test::profile_processes(profile), 10s);
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profile outlived the test";
    (void)secret_delete(keychain_item());
  }

  std::string shop(const std::string& path) const {
    return "http://" + std::string(kShopName) + ":" + std::to_string(site.port()) + path;
  }
  // Adds the account id to whatever arguments are given; a success compares as "ok" in the test
  // below.
  std::string call(const std::string& name, json args = json::object()) {
    args["accountId"] = account_id;
    return outcome_of(app->call(name, std::move(args)));
  }
  // Must match the service and item name the app stores the proxy password under, for example
  // "proxy-12" for account 12; otherwise the keychain checks and the cleanup look at the wrong
  // item.
  SecretItem keychain_item() const {
    return {"app.merxel.desktop", "proxy-" + std::to_string(account_id)};
  }
  // A failed call counts as 999, so it cannot pass for an empty list.
  std::size_t listed(bool trash) {
    auto all = app->call("list_accounts", {{"trash", trash}});
    return all ? all->size() : 999;
  }

  // Members are destroyed in reverse order: the app goes before the proxy, the site and the
  // directories it uses, so keep it declared after them.
  test::TempDir data;
  test::TempDir proxy_dir;
  test::IdentitySite site;
  std::unique_ptr<test::ProxyServer> proxy;
  std::unique_ptr<test::TestApp> app;
  std::int64_t account_id = 0;
  std::string profile;
};

TEST_F(DeleteRunningShop, StopsItsBrowserKeepsItsSignInForARestoreAndPurgesEveryTrace) {
  json exit = {{"scheme", "http"},
               {"host", "127.0.0.1"},
               {"port", proxy->port()},
               {"username", kUser},
               {"password", kPassword}};
  // The proxy is set before the sign-in window opens, so that the sign-in itself already goes
  // through it.
  ASSERT_EQ(call("set_account_proxy", {{"proxy", exit}}), "ok");
  ASSERT_EQ(call("open_login_window"), "ok");
  ASSERT_TRUE(site.signed_in()) << "the sign-in page was not asked for";
  ASSERT_EQ(call("finish_login", {{"shopName", "删除测试店"}}), "ok");
  ASSERT_EQ(call("embed_browser"), "ok");
  // Proves that a browser is running; without this the empty process list after the deletion would
  // show nothing.
  ASSERT_FALSE(test::profile_processes(profile).empty());

  // Deleted: its browser ends, it leaves the lists, nothing of it is removed yet.
  ASSERT_EQ(call("delete_account"), "ok");
  // Checked without waiting: the processes must be gone by the time delete_account returns.
  EXPECT_EQ(test::profile_processes(profile), std::vector<std::uint32_t>{});
  EXPECT_EQ(listed(false), 0u);
  EXPECT_EQ(listed(true), 1u);
  EXPECT_TRUE(fs::is_directory(profile));
  // A failed read and a missing item both become nullopt here, and either one differs from the
  // password.
  EXPECT_EQ(secret_read(keychain_item()).value_or(std::nullopt), kPassword);
  auto usage = app->call("environment_usage");
  ASSERT_TRUE(usage) << outcome_of(usage);
  // Usage leaves out a deleted account even though its profile directory is still on disk.
  EXPECT_TRUE((*usage)["environments"].empty());

  // Restored: back as it was, and its browser comes up signed in, through its proxy.
  ASSERT_EQ(call("restore_account"), "ok");
  EXPECT_EQ(listed(false), 1u);
  ASSERT_EQ(call("embed_browser"), "ok");
  auto status = app->call("login_status", {{"accountId", account_id}});
  ASSERT_TRUE(status) << outcome_of(status);
  // No new sign-in took place since the restore, so this rests on what the kept profile held.
  EXPECT_EQ((*status)["logged_in"], true) << status->dump();
  EXPECT_EQ(site.ended_by(), "");
  EXPECT_TRUE(site.signed_in());

  // Purged: no process, no profile, no shop, no row, no keychain item.
  ASSERT_EQ(call("delete_account"), "ok");
  // Purging follows a second deletion, so it acts on an account that is already in the trash.
  ASSERT_EQ(call("purge_account"), "ok");
  EXPECT_EQ(test::profile_processes(profile), std::vector<std::uint32_t>{});
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // a remnant.
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  // Here a failed read becomes a text instead, so an unreadable keychain cannot pass for a removed
  // item.
  EXPECT_EQ(secret_read(keychain_item()).value_or("unreadable"), std::nullopt);
  auto shops = app->call("list_shops", {{"accountId", account_id}});
  ASSERT_TRUE(shops);
  EXPECT_TRUE(shops->empty());
  EXPECT_EQ(listed(false) + listed(true), 0u);
  // Taken last, after the final command; the lock ends with the test body, before TearDown stops
  // the environment.
  auto store = app->state().store.lock();
  EXPECT_FALSE((*store)->get_account(account_id));
}

}  // namespace
}  // namespace merxel
