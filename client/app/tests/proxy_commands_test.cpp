// The exit-proxy commands end to end through the dispatcher: the password never leaves its
// keeper, bad input stores nothing, and a check goes through a real proxy.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "dispatcher.hpp"
#include "os/secret_store.hpp"
#include "support/auth_log_capture.hpp"
#include "support/cdp_run.hpp"
#include "support/loopback_site.hpp"
#include "support/proxy_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

using test::outcome_of;

// Letters and digits only: tinyproxy's configuration takes no others in a password.
constexpr const char* kPassword = "pwQx7neverShown";

// Reads the file raw, so a search covers every stored byte and not just what a query would return.
// A file that can't be opened gives an empty string, and a search in that finds nothing.
std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test gets a new app with one account, made through the app before the test body runs. The
// proxy commands then act on that account by its id.
class ProxyCommands : public ::testing::Test {
 protected:
  ProxyCommands() {
    auto made = app.create_own_account({{"platformId", 1}, {"label", "shop"}});
    // EXPECT and not ASSERT: a fatal assertion expands to a return with a value, which a
    // constructor may not have.
    EXPECT_TRUE(made) << outcome_of(made);
    account_id = (*made)["id"];
  }
  // Reads the proxy back through list_accounts, so a test compares what was stored and not what
  // the setter answered. Index 0 is the fixture's account, the only one these tests create. A
  // failed list becomes a string, which equals neither a proxy object nor null, so the comparison
  // fails and prints it.
  Json proxy_of_account() {
    auto all = app.call("list_accounts");
    return all ? (*all)[0]["proxy"] : Json("list failed");
  }
  // Without a password the key is left out, which keeps the stored one.
  static Json http_proxy(std::uint16_t port, std::optional<std::string> password) {
    Json p = {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", port}, {"username", "alice"}};
    if (password) p["password"] = *password;
    return p;
  }

  test::TestApp app;
  std::int64_t account_id = 0;
};

TEST_F(ProxyCommands, ThePasswordIsInNoAnswerLogOrDatabaseByteAndGoesWithTheProxy) {
  // Starts before the first command, so the line logged for the call that carries the password is
  // captured too.
  test::LogCapture logs;
  auto set = app.call("set_account_proxy",
                      {{"accountId", account_id}, {"proxy", http_proxy(3128, kPassword)}});
  ASSERT_TRUE(set) << outcome_of(set);
  // The answer tells that a password exists and where it is kept, never the password. Comparing
  // the whole object also catches a key that should not be there.
  const Json shown = {{"scheme", "http"},     {"host", "127.0.0.1"},
                      {"port", 3128},         {"username", "alice"},
                      {"has_password", true}, {"password_place", "keychain"}};
  EXPECT_EQ((*set)["proxy"], shown);
  Json listed = shown;
  listed["exit"] = nullptr;  // not checked yet
  EXPECT_EQ(proxy_of_account(), listed);

  // Left out, the password stays.
  auto again = app.call("set_account_proxy",
                        {{"accountId", account_id}, {"proxy", http_proxy(3129, std::nullopt)}});
  ASSERT_TRUE(again) << outcome_of(again);
  // The new port together with the kept flag shows that the second call did store its proxy and
  // left the password alone.
  EXPECT_EQ((*again)["proxy"]["has_password"], true);
  EXPECT_EQ((*again)["proxy"]["port"], 3129);

  // Each answer is searched as dumped text, so the password would be found under any key and at
  // any depth.
  for (const auto& answer : {*set, *again, *app.call("list_accounts")}) {
    EXPECT_EQ(answer.dump().find(kPassword), std::string::npos) << answer.dump();
  }
  // The empty suffix is the database itself. In write-ahead mode SQLite keeps recent changes in
  // the -wal file until a checkpoint, so searching the main file alone could miss a fresh write.
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = bytes_of(app.data_dir().string() + "/merxel.db" + suffix);
    EXPECT_EQ(bytes.find(kPassword), std::string::npos) << "merxel.db" << suffix;
  }
  // Proves that the capture works: with an empty log the next check would pass without meaning
  // anything.
  EXPECT_NE(logs.text().find("set_account_proxy"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(kPassword), std::string::npos);

  auto removed = app.call("set_account_proxy", {{"accountId", account_id}, {"proxy", nullptr}});
  ASSERT_TRUE(removed) << outcome_of(removed);
  EXPECT_EQ((*removed)["proxy"], nullptr);
  EXPECT_EQ(proxy_of_account(), nullptr);
  // Runs only where a secret store can be reached. Removing the proxy must delete its password as
  // well, kept under a name built from the account id: account 1 has proxy-1. A failed read is an
  // error, while a missing item is a successful read of nullopt, so the two are checked apart.
  if (secret_store_connect()) {
    auto item = secret_read({"app.merxel.desktop", "proxy-" + std::to_string(account_id)});
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(*item, std::nullopt);
  }
}

TEST_F(ProxyCommands, BadArgumentsAndBadProxiesStoreNothing) {
  // Stores a valid proxy first, so that a refused call which cleared or half replaced it would
  // show as a difference from `before`.
  ASSERT_TRUE(app.call("set_account_proxy",
                       {{"accountId", account_id}, {"proxy", http_proxy(3128, kPassword)}}));
  const Json before = proxy_of_account();
  // A null message means that only the code is compared.
  struct Case {
    Json args;
    const char* code;
    const char* message;
  };
  // A missing `proxy` is refused, while an explicit null is valid and means removal. So the row
  // for account 999 fails on the account alone, and the last row must be refused for
  // `restartWindow` before its null removes the stored proxy.
  const Case cases[] = {
      {{{"accountId", account_id}},
       "command.bad_args",
       "invalid args `proxy` for command `set_account_proxy`: expected an object or null, found "
       "nothing"},
      {{{"accountId", account_id}, {"proxy", {{"scheme", "http"}, {"host", "h"}, {"port", "80"}}}},
       "command.bad_args",
       "invalid args `proxy.port` for command `set_account_proxy`: expected an integer"},
      {{{"accountId", account_id},
        {"proxy", {{"scheme", "socks5"}, {"host", "h"}, {"port", 1080}, {"password", "p"}}}},
       "proxy.socks5_credentials",
       "代理或出口错误: SOCKS5 代理不支持用户名和密码"},
      {{{"accountId", account_id}, {"proxy", {{"scheme", "http"}, {"host", "a b"}, {"port", 80}}}},
       "proxy.bad_host",
       nullptr},
      {{{"accountId", 999}, {"proxy", nullptr}}, "store", "存储错误: 账号不存在: 999"},
      {{{"accountId", account_id}, {"proxy", nullptr}, {"restartWindow", "yes"}},
       "command.bad_args",
       "invalid args `restartWindow` for command `set_account_proxy`: expected true or false"},
  };
  for (const Case& c : cases) {
    auto r = app.call("set_account_proxy", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().code, c.code) << c.args << ": " << r.error().message;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    }
    // Compared after each case and not once at the end, so a failure names the arguments that
    // changed something.
    EXPECT_EQ(proxy_of_account(), before) << c.args;
  }
}

// The check asks the address in the setting, through the proxy given or the account's own, and
// answers the address the site saw: the proxy's outgoing one.
TEST_F(ProxyCommands, CheckProxyAnswersTheExitAddressOfAGivenOrStoredProxy) {
  test::TempDir dir;
  // The proxy accepts only this user and password, and the site answers with the address its
  // caller came from. Together they show whether a check really went through the proxy.
  auto proxy = test::ProxyServer::tinyproxy(dir.path(), {{"alice", kPassword}});
  test::LoopbackSite site(test::LoopbackSite::caller_address);
  // Points the check at the loopback site; otherwise it would ask the default address.
  auto setting = app.call("set_setting", {{"key", "egress_check_url"}, {"value", site.base()}});
  ASSERT_TRUE(setting) << outcome_of(setting);
  EXPECT_EQ(
      *setting,
      Json({{"key", "egress_check_url"}, {"value", site.base()}, {"default", "https://4.ipw.cn"}}));
  // The refused value must not replace the good one: the checks below still need the site's
  // address.
  EXPECT_EQ(outcome_of(app.call("set_setting",
                                {{"key", "egress_check_url"}, {"value", "file:///etc/passwd"}})),
            "存储错误: 设置项 egress_check_url 须是 http:// 或 https:// 开头、不含空白的地址");

  auto given = app.call("check_proxy", {{"proxy", http_proxy(proxy->port(), kPassword)}});
  ASSERT_TRUE(given) << outcome_of(given);
  EXPECT_EQ((*given)["exit_address"], proxy->exit_address());
  EXPECT_TRUE((*given)["latency_ms"].is_number_integer());

  // Has to run before the account gets a proxy. It also shows that checking a given proxy does not
  // store it on the account.
  auto none = app.call("check_proxy", {{"accountId", account_id}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "proxy.not_set");

  ASSERT_TRUE(app.call("set_account_proxy", {{"accountId", account_id},
                                             {"proxy", http_proxy(proxy->port(), kPassword)}}));
  // Only the account id is passed, so the password the proxy demands has to come from where
  // set_account_proxy put it.
  auto stored = app.call("check_proxy", {{"accountId", account_id}});
  ASSERT_TRUE(stored) << outcome_of(stored);
  EXPECT_EQ((*stored)["exit_address"], proxy->exit_address());

  // The health rounds check the same road, and the list shows what they learnt.
  EXPECT_TRUE(proxy_of_account()["exit"].is_null());
  // The check above left `exit` null; it is the health round that fills it. The closure is a
  // temporary that dies at the end of this statement, and the coroutine reads `this` from it, so
  // the coroutine must finish within the call.
  test::run_co([this]() -> boost::asio::awaitable<bool> {
    co_await app.state().health->round();
    co_return true;
  }());
  const Json exit = proxy_of_account()["exit"];
  EXPECT_EQ(exit["address"], proxy->exit_address()) << exit;
  EXPECT_EQ(exit["state"], "up") << exit;
  EXPECT_TRUE(exit["checked_at"].is_string()) << exit;

  auto refused = app.call("check_proxy", {{"proxy", http_proxy(proxy->port(), "wrong")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "proxy.auth_failed");
  EXPECT_EQ(refused.error().message, "代理或出口错误: 代理用户名或密码错误");
  // Removing the proxy also takes its password out of the secret store.
  ASSERT_TRUE(app.call("set_account_proxy", {{"accountId", account_id}, {"proxy", nullptr}}));
}

// Quitting does not wait out a check through a proxy that never answers (its bound is many
// seconds): the check is cut short, and every task has ended well inside the stop bound.
TEST_F(ProxyCommands, QuittingCutsARunningCheckShort) {
  test::SilentListener hanging;
  std::promise<Reply> answered;
  // Dispatched with a callback, because waiting here for the answer would keep the test from
  // stopping the check midway.
  app.dispatcher().dispatch("check_proxy", {{"proxy", http_proxy(hanging.port(), kPassword)}},
                            [&](Reply reply) { answered.set_value(std::move(reply)); });
  // Waits until the check has reached the listener. Stopping sooner could end the task before it
  // hangs on the proxy, and the test would prove nothing.
  ASSERT_TRUE(hanging.called());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(app.state().tasks.stop(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // A check cut short still answers its caller, with an error. The wait is bounded, so a lost
  // reply fails the test instead of hanging it.
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_FALSE(reply.get());
  app.stop();
}

}  // namespace
}  // namespace merxel
