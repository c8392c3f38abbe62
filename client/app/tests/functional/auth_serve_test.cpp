// Sign-in end to end: the real `merxel serve` with the real local identity service, across a
// restart, with every log record let through — and no token or code in any of them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/file_token_store.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_process.hpp"
#include "support/loopback_http.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One run of `merxel serve` on a data directory, logging everything.
class ServeRun : public test::ServeProcess {
 public:
  ServeRun(const fs::path& data, const std::string& identity_url, const fs::path& log)
      : ServeProcess(data, log, {.identity_url = identity_url, .env = {{"MERXEL_LOG", "trace"}}}) {}

  std::string stop_and_read() {
    stop();
    return output();
  }
};

TEST(AuthServe, SignInRestartSignOutAndNothingSecretInTheLog) {
  // Access tokens live 30 s, so the restore after the restart must refresh them.
  test::IdentityDev dev({.access_ttl = 30s});
  test::TempDir data, logs;
  const std::string email = "newcomer@example.cn";
  FileTokenStore token_file(data / "identity-token.bin");
  std::string log_text, code;
  std::optional<Tokens> first, second;
  json session;

  {
    ServeRun run(data.path(), dev.url(), logs / "first.txt");
    // A keychain copy from an earlier run in this session would otherwise be restored.
    ASSERT_EQ(run.invoke("auth_logout"), std::pair(200, json(nullptr)));
    ASSERT_EQ(run.invoke("auth_restore"), std::pair(200, json(nullptr)));
    ASSERT_EQ(run.invoke("auth_send_code", {{"email", email}}), std::pair(200, json(nullptr)));
    code = dev.latest_code(email);
    ASSERT_EQ(code.size(), 6u);

    auto [status, body] = run.invoke("auth_login", {{"email", email}, {"code", code}});
    ASSERT_EQ(status, 200) << body;
    session = body;
    EXPECT_EQ(session["email"], email);
    EXPECT_FALSE(session.contains("access"));
    EXPECT_FALSE(session.contains("refresh"));
    first = token_file.load().value();
    ASSERT_TRUE(first);
    log_text += run.stop_and_read();
  }
  {
    ServeRun restarted(data.path(), dev.url(), logs / "second.txt");
    auto [status, body] = restarted.invoke("auth_restore");
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["email"], email);
    EXPECT_EQ(body["user_id"], session["user_id"]);
    second = token_file.load().value();
    ASSERT_TRUE(second);
    EXPECT_NE(second->refresh, first->refresh) << "the restore refreshed the tokens";

    ASSERT_EQ(restarted.invoke("auth_logout"), std::pair(200, json(nullptr)));
    ASSERT_EQ(restarted.invoke("auth_restore"), std::pair(200, json(nullptr)));
    auto [wrong_status, wrong] = restarted.invoke("auth_login", {{"email", email}});
    EXPECT_EQ(wrong_status, 400);
    EXPECT_TRUE(wrong.contains("error"));
    log_text += restarted.stop_and_read();
  }

  // The log was really at trace level: the commands themselves were recorded.
  EXPECT_NE(log_text.find("auth_login"), std::string::npos) << log_text;
  for (const std::string& secret :
       {first->access, first->refresh, second->access, second->refresh, code}) {
    EXPECT_EQ(log_text.find(secret), std::string::npos) << "found in the log: " << secret;
  }
}

}  // namespace
}  // namespace merxel
