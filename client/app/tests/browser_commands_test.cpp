/*
 * Checks the exact replies of four browser commands when no browser is there to answer: for an
 * account that does not exist, one without a profile directory, and a status query with nothing
 * running. The fixture gives each test its own app and one account, tests reshape the account row
 * through SQL, and success and failure are both compared as plain text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/launch.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

using nlohmann::json;

std::string outcome(const Reply& r) {
  return r ? dump_json(*r) : r.error().message;
}

// Paths of the browser commands that end before any browser is started.
class BrowserCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = app.call("create_account", {{"platformId", 1}});
    ASSERT_TRUE(account);
    account_id = (*account)["id"];
  }

  // A failed assertion here returns from this helper only, so the calling test goes on. The store
  // lock ends with the helper, before the next command.
  void sql(const std::string& statement) {
    auto store = app.state().store.lock();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->exec(statement));
  }

  std::string call(const std::string& name, std::int64_t id) {
    return outcome(app.call(name, {{"accountId", id}}));
  }

  test::TestApp app;
  std::int64_t account_id = 0;
};

TEST_F(BrowserCommands, MissingAccountEndsEveryCommandWithTheStoreError) {
  for (const char* name :
       {"open_login_window", "login_status", "embed_browser", "detach_browser"}) {
    EXPECT_EQ(call(name, 999), "存储错误: 账号不存在: 999") << name;
  }
}

TEST_F(BrowserCommands, AccountWithoutAProfileDirectoryStartsNothing) {
  for (const char* emptied : {"NULL", "''"}) {
    sql("UPDATE accounts SET profile_path = " + std::string(emptied));
    for (const char* name : {"open_login_window", "embed_browser", "detach_browser"}) {
      EXPECT_EQ(call(name, account_id), "账号缺少隔离环境目录") << name << " " << emptied;
    }
  }
  // The error text alone would not show that nothing was started, so the host's own collection is
  // checked too.
  auto browsers = app.state().browser_host.browsers().lock();
  ASSERT_TRUE(browsers);
  EXPECT_TRUE((*browsers)->empty());
}

TEST_F(BrowserCommands, LoginStatusWithoutARunningBrowser) {
  EXPECT_EQ(call("login_status", account_id),
            R"({"running":false,"port":null,"logged_in":false,"pages":[],"note":"环境尚未启动"})");

  // A port just found free stands in for a browser that has gone: the reply still names it, but
  // running stays false.
  auto free_port = pick_free_port();
  ASSERT_TRUE(free_port);
  sql("UPDATE accounts SET debug_port = " + std::to_string(*free_port));
  EXPECT_EQ(call("login_status", account_id),
            R"({"running":false,"port":)" + std::to_string(*free_port) +
                R"(,"logged_in":false,"pages":[],"note":"调试端口无响应，窗口可能已关闭"})");
  auto store = app.state().store.lock();
  EXPECT_EQ((*store)->get_account(account_id)->state, AccountState::NeedLogin);
}

}  // namespace
}  // namespace merxel
