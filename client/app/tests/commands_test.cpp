/*
 * Exercises the account, shop, stream and settings commands against a fresh application, from JSON
 * arguments to the reply or error text. Most tests change something with one command and read it
 * back with another, so they check the stored effect as well as the answer. Some reach into the
 * application state directly to fix the clock, plant a task or poison the store lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "support/test_app.hpp"

namespace merxel {
namespace {

using nlohmann::json;

using test::outcome_of;

class Commands : public ::testing::Test {
 protected:
  test::TestApp app;
  // 999 marks a failed call, so a broken listing cannot pass for one of the small counts the tests
  // expect.
  std::size_t account_count() {
    auto r = app.call("list_accounts");
    return r ? r->size() : 999;
  }
};

TEST_F(Commands, BadArgumentsAndUnknownNamesWriteNothing) {
  struct Case {
    const char* command;
    json args;
    CommandError::Kind kind;
    const char* message;
  };
  // Values are not converted: the text "5" and the number 1.5 are both refused as integers.
  // 18446744073709551615 is 2^64 - 1, above the signed maximum of 9223372036854775807, and gets a
  // range message of its own. Command names are case-sensitive, and the arguments must be an
  // object even for a command called without any.
  const Case cases[] = {
      {"list_shops",
       {{"accountId", "5"}},
       CommandError::Kind::BadArgs,
       "invalid args `accountId` for command `list_shops`: expected an integer"},
      {"list_shops", json::object(), CommandError::Kind::BadArgs,
       "invalid args `accountId` for command `list_shops`: expected an integer, found nothing"},
      {"create_account",
       {{"platformId", 1.5}},
       CommandError::Kind::BadArgs,
       "invalid args `platformId` for command `create_account`: expected an integer"},
      {"create_account",
       {{"platformId", 1}, {"label", 7}},
       CommandError::Kind::BadArgs,
       "invalid args `label` for command `create_account`: expected a string"},
      {"create_account",
       {{"platformId", 18446744073709551615ull}},
       CommandError::Kind::BadArgs,
       "invalid args `platformId` for command `create_account`: expected an integer in the "
       "signed 64-bit range"},
      {"finish_login",
       {{"accountId", 1}},
       CommandError::Kind::BadArgs,
       "invalid args `shopName` for command `finish_login`: expected a string, found nothing"},
      {"finish_login",
       {{"accountId", 1}, {"shopName", "s"}, {"loginHint", false}},
       CommandError::Kind::BadArgs,
       "invalid args `loginHint` for command `finish_login`: expected a string"},
      {"List_Platforms", json::object(), CommandError::Kind::UnknownCommand,
       "unknown command `List_Platforms`"},
      {"list_platforms", json::array(), CommandError::Kind::BadArgs,
       "invalid args for command `list_platforms`: expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    ASSERT_FALSE(r) << c.command << " " << c.args;
    EXPECT_EQ(r.error().kind, c.kind) << c.command << " " << c.args;
    EXPECT_EQ(r.error().message, c.message);
  }
  // Checked once after all cases: a refused create_account may leave neither a row nor a profile
  // directory behind.
  EXPECT_EQ(account_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "profiles"));
}

TEST_F(Commands, ListPlatformsAnswersTheCatalogueInOrder) {
  auto r = app.call("list_platforms");
  ASSERT_TRUE(r) << outcome_of(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["code"], "doudian");
  EXPECT_EQ((*r)[1]["login_url"], "https://login.taobao.com");
  EXPECT_EQ((*r)[2]["max_concurrency"], 2);
  // Compared as text because the order of the keys matters here too: id, tenant_id, code is not
  // alphabetical.
  EXPECT_TRUE(r->dump().starts_with(R"([{"id":1,"tenant_id":0,"code":"doudian")")) << r->dump();
}

TEST_F(Commands, CreateAccountMakesPrivateUniqueProfilesAndDefaultLabels) {
  // tm_year counts from 1900 and tm_mon from 0, so this is 2024-01-05 09:30:07. With tm_isdst at
  // -1, mktime works out daylight saving itself. Because mktime reads local time, the expected
  // 20240105-093007 holds in whatever time zone the test runs.
  std::tm fixed{};
  fixed.tm_year = 124;
  fixed.tm_mon = 0;
  fixed.tm_mday = 5;
  fixed.tm_hour = 9;
  fixed.tm_min = 30;
  fixed.tm_sec = 7;
  fixed.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&fixed));
  // With the clock standing still, the first two accounts want the same directory name, which
  // forces the "-2" suffix checked below.
  app.state().clock = [t] { return t; };

  // A null label counts as absent and gets the default made from platform name and time, while the
  // empty string of the third account is a given label and stays empty.
  auto first = app.call("create_account", {{"platformId", 1}, {"label", nullptr}});
  auto second = app.call("create_account", {{"platformId", 1}});
  auto third = app.call("create_account", {{"platformId", 3}, {"label", ""}});
  ASSERT_TRUE(first && second && third)
      << outcome_of(first) << outcome_of(second) << outcome_of(third);

  EXPECT_EQ((*first)["label"], "抖店 账号 20240105-093007");
  EXPECT_EQ((*third)["label"], "");
  EXPECT_EQ((*first)["state"], "need_login");
  EXPECT_EQ((*first)["collect_enabled"], true);
  EXPECT_EQ((*first)["debug_port"], nullptr);
  auto p1 = std::filesystem::path((*first)["profile_path"].get<std::string>());
  auto p2 = std::filesystem::path((*second)["profile_path"].get<std::string>());
  EXPECT_EQ(p1, app.data_dir() / "profiles" / "doudian-20240105-093007");
  EXPECT_EQ(p2, app.data_dir() / "profiles" / "doudian-20240105-093007-2");
  for (const auto& p : {p1, p2, app.data_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits and leaves the permissions: 0700 gives access to the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }

  // A well-formed id without a platform passes the argument check and fails in the store; the
  // count stays at the three accounts made above.
  auto missing = app.call("create_account", {{"platformId", 42}});
  EXPECT_EQ(outcome_of(missing), "存储错误: 平台不存在: 42");
  EXPECT_EQ(account_count(), 3u);

  auto only_doudian = app.call("list_accounts", {{"platformId", 1}});
  ASSERT_TRUE(only_doudian);
  EXPECT_EQ(only_doudian->size(), 2u);
  // The account created later is listed first.
  EXPECT_EQ((*only_doudian)[0]["id"], (*second)["id"]);
  // A null filter means no filter, so the account of platform 3 is counted again.
  EXPECT_EQ(app.call("list_accounts", {{"platformId", nullptr}})->size(), 3u);
}

TEST_F(Commands, FinishLoginRecordsTheShopAndListShopsReadsIt) {
  auto account = app.call("create_account", {{"platformId", 2}});
  ASSERT_TRUE(account);
  auto id = (*account)["id"].get<std::int64_t>();
  // The spaces around the shop name are deliberate: they must come back untouched in the shop and
  // in the account's label.
  auto shop = app.call("finish_login", {{"accountId", id},
                                        {"shopName", "  小店  "},
                                        {"platformShopId", nullptr},
                                        {"loginHint", "138****0000"}});
  ASSERT_TRUE(shop) << outcome_of(shop);
  EXPECT_EQ(shop->dump(),
            R"({"id":1,"account_id":)" + std::to_string(id) +
                R"(,"platform_shop_id":null,"shop_name":"  小店  ","is_primary":true})");
  auto shops = app.call("list_shops", {{"accountId", id}});
  ASSERT_TRUE(shops);
  EXPECT_EQ(shops->size(), 1u);
  auto accounts = app.call("list_accounts");
  // Finishing the login also updates the account: the shop name replaces the default label,
  // need_login becomes normal and the hint is stored.
  EXPECT_EQ((*accounts)[0]["label"], "  小店  ");
  EXPECT_EQ((*accounts)[0]["state"], "normal");
  EXPECT_EQ((*accounts)[0]["login_hint"], "138****0000");

  auto missing = app.call("finish_login", {{"accountId", 999}, {"shopName", "x"}});
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(outcome_of(missing).rfind("存储错误: ", 0), 0u);
}

// A stand-in for a stream: runs until its task is cancelled.
boost::asio::awaitable<void> run_until_cancelled() {
  // An hour is far longer than the test runs, so only cancellation can end the wait in time.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await never.async_wait(boost::asio::use_awaitable);
}

TEST_F(Commands, StopStreamWithoutAStreamAnswersNull) {
  auto r = app.call("stop_stream", {{"accountId", 7}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // Entered into the map by hand under account 7, which needs no account row. The lock guard in
  // the next statement is a temporary and is gone at its semicolon, before stop_stream looks for
  // the entry.
  const auto stream = app.state().tasks.spawn("a stand-in stream", run_until_cancelled());
  (**app.state().streams.lock())[7] = stream;
  ASSERT_TRUE(app.call("stop_stream", {{"accountId", 7}}));
  // Stopping has two effects, both checked: the entry leaves the map and the task itself comes to
  // an end.
  EXPECT_TRUE((*app.state().streams.lock())->empty());
  EXPECT_TRUE(app.task_ends(stream));
}

// The settings the page shows are the ones a write left, through a fresh start too; a refused
// write leaves the stored value.
TEST_F(Commands, SettingsRoundTripThroughTheCommands) {
  auto all = app.call("get_settings");
  ASSERT_TRUE(all) << outcome_of(all);
  EXPECT_EQ((*all)["settings"][0], Json({{"key", "health_interval_seconds"},
                                         {"value", 60},
                                         {"default", 60},
                                         {"min", 5},
                                         {"max", 3600}}));
  EXPECT_EQ((*all)["settings"].size(), 4u);

  // 5 is the lowest value allowed, so the bound is inclusive; the 3 tried next falls below it and
  // is refused.
  auto set = app.call("set_setting", {{"key", "health_interval_seconds"}, {"value", 5}});
  ASSERT_TRUE(set) << outcome_of(set);
  EXPECT_EQ((*set)["value"], 5);
  EXPECT_EQ(outcome_of(app.call("set_setting", {{"key", "health_interval_seconds"}, {"value", 3}})),
            "存储错误: 设置项 health_interval_seconds 的值须在 5 到 3600 之间: 3");
  EXPECT_EQ(outcome_of(app.call("set_setting", {{"key", "nope"}, {"value", 3}})),
            "存储错误: 未知的设置项: nope");
  // The wrong type is caught while reading the arguments, hence the message without the store's
  // prefix.
  EXPECT_EQ(outcome_of(app.call("set_setting", {{"key", "start_concurrency"}, {"value", "2"}})),
            "invalid args `value` for command `set_setting`: expected an integer");

  // The first application is closed before a second one opens the same data directory, so the 5
  // read below must come from what was stored on disk.
  app.close();
  test::TestApp again(app.data_dir());
  EXPECT_EQ((*again.call("get_settings"))["settings"][0]["value"], 5);
}

TEST_F(Commands, PoisonedStoreAnswersTheFixedText) {
  try {
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned.
    // Catching the exception does not undo it: the commands below, one reading and one writing,
    // both get the fixed text.
    auto guard = app.state().store.lock();
    throw std::runtime_error("a task failed while holding the store");
  } catch (const std::runtime_error&) {
  }
  const auto listed = app.call("list_platforms");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "poisoned lock: another task failed inside");
  EXPECT_EQ(listed.error().code, "state.poisoned");
  EXPECT_EQ(outcome_of(app.call("create_account", {{"platformId", 1}})),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace merxel
