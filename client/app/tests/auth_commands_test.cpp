/*
 * Drives the sign-in commands through a TestApp and checks their answers, what they leave on disk
 * and what reaches the service. The service's address comes from MX_PLATFORM_BASE_URL, which setup
 * reads, so each test sets the variable before it builds its app. The sign-in journey carries a
 * session from one app to a second over the same data directory; the other tests cover refused
 * arguments, service errors and a bad address.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "setup.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::ScopedEnv;

// The reply's value; an error reply fails the test with its message.
Json ok(const Reply& reply) {
  // An ASSERT cannot be used in a function that returns a value, so the test goes on with a text
  // that also fails the callers' comparison with nullptr.
  EXPECT_TRUE(reply) << reply.error().message;
  return reply ? *reply : Json("error reply");
}

// One journey, in order, because the keychain item it passes through is shared by the whole
// session bus (scripts/test-env gives the tests a private one with an unlocked keyring).
TEST(AuthCommands, SignInSurvivesARestartAndSignOutEndsIt) {
  test::IdentityDev dev;
  ScopedEnv base("MX_PLATFORM_BASE_URL", dev.url());
  test::TempDir data;
  const std::string email = "owner@example.cn";
  // Declared outside the blocks so that the second app's answer can be compared with the first
  // one's.
  Json session;
  {
    test::TestApp app(data.path());
    // Whatever an earlier run left in the keychain goes first.
    ASSERT_EQ(ok(app.call("auth_logout")), nullptr);
    ASSERT_EQ(ok(app.call("auth_restore")), nullptr);

    // Sent with a space on each side; the code must still be found under the bare address.
    ASSERT_EQ(ok(app.call("auth_send_code", {{"email", " " + email + " "}})), nullptr);
    std::string code = dev.latest_code(email);
    ASSERT_EQ(code.size(), 6u);

    // Picks a code sure to be wrong: "000000", or "111111" should the real one be "000000".
    auto wrong = app.call("auth_login",
                          {{"email", email}, {"code", code == "000000" ? "111111" : "000000"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, CommandError::Kind::Failed);
    EXPECT_EQ(wrong.error().message, "平台认证失败: 验证码错误");

    auto signed_in = app.call("auth_login", {{"email", email}, {"code", code}});
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    session = *signed_in;
    std::vector<std::string> keys;
    for (const auto& [key, value] : session.items()) keys.push_back(key);
    // The order is compared too, and it is not alphabetical, so this also fixes the order in which
    // the session's fields are written.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "tenant_id", "email", "client_id",
                                              "access_expires_at", "refresh_expires_at"}));
    EXPECT_EQ(session["email"], email);
    EXPECT_EQ(session["client_id"], "va-zudi");
    std::string expires = session["access_expires_at"];
    // The last six characters are the offset: "10:00:00+00:00" gives "+00:00", so the time is
    // stated in UTC.
    EXPECT_EQ(expires.substr(expires.size() - 6), "+00:00");

    struct stat st {};
    ASSERT_EQ(::stat((data / "identity-token.bin").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  {
    test::TestApp restarted(data.path());
    auto restored = restarted.call("auth_restore");
    ASSERT_TRUE(restored) << restored.error().message;
    // The whole session has to match, both expiry times included.
    EXPECT_EQ(*restored, session);

    ASSERT_EQ(ok(restarted.call("auth_logout")), nullptr);
    EXPECT_FALSE(fs::exists(data / "identity-token.bin"));
    // With nobody signed in, restoring succeeds with null; it is not an error.
    EXPECT_EQ(ok(restarted.call("auth_restore")), nullptr);
  }
}

TEST(AuthCommands, ArgumentsAreCheckedBeforeAnythingIsSent) {
  test::LoopbackServer service(test::LoopbackServer::Mode::Stall);
  ScopedEnv base("MX_PLATFORM_BASE_URL", service.url());
  test::TestApp app;
  struct Case {
    const char* command;
    json args;
    const char* key;
  };
  // A missing key, a null and a number are refused alike, and the message has to name the key in
  // backticks.
  const Case cases[] = {
      {"auth_send_code", json::object(), "`email`"},
      {"auth_send_code", {{"email", 5}}, "`email`"},
      {"auth_login", {{"code", "123456"}}, "`email`"},
      {"auth_login", {{"email", "a@b.cn"}}, "`code`"},
      {"auth_login", {{"email", "a@b.cn"}, {"code", nullptr}}, "`code`"},
  };
  for (const auto& c : cases) {
    auto reply = app.call(c.command, c.args);
    ASSERT_FALSE(reply) << c.command << " " << c.args;
    EXPECT_EQ(reply.error().kind, CommandError::Kind::BadArgs);
    EXPECT_NE(reply.error().message.find(c.key), std::string::npos) << reply.error().message;
  }
  // Checked after all the cases: one request sent by any of them would show here.
  EXPECT_TRUE(service.requests().empty());
}

TEST(AuthCommands, ServiceErrorsAreShownAsTheirDisplayText) {
  test::LoopbackServer service(
      test::LoopbackServer::Mode::Respond,
      test::LoopbackServer::response(
          "429 Too Many Requests", "application/json",
          R"({"error":{"code":"too_frequent","message":"发送过于频繁"}})"));
  ScopedEnv base("MX_PLATFORM_BASE_URL", service.url());
  test::TestApp app;
  auto reply = app.call("auth_send_code", {{"email", "a@b.cn"}});
  ASSERT_FALSE(reply);
  // The text is the fixed prefix followed by the service's own `message`; its `code` does not
  // appear.
  EXPECT_EQ(reply.error().message, "平台认证失败: 发送过于频繁");
}

TEST(AuthSetup, RejectedServiceAddressFailsAfterTheDatabaseIsReady) {
  test::TempDir data;
  // Slashes alone count as no address: the error expected below says the address is empty.
  ScopedEnv base("MX_PLATFORM_BASE_URL", "//");
  boost::asio::thread_pool runtime(1);
  auto state = setup(runtime, data.path());
  // Lets whatever setup put on the pool finish before the result is checked.
  runtime.join();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "初始化平台客户端失败: 平台认证失败: 平台地址为空");
  EXPECT_EQ(state.error().code(), AppError::kind_code(AppError::Kind::PlatformAuth));
  // The failed setup leaves the database file it had already created in place.
  EXPECT_TRUE(fs::exists(data / "merxel.db"));
}

}  // namespace
}  // namespace merxel
