/*
 * Checks an e-mail code login service at two levels. Most tests call handle() in-process with JSON
 * bodies, on a clock that moves only when a test adds to it and with a callback that records sent
 * codes, so expiry is tested to the second without sleeping. The usual path is to send a code,
 * take it from the record, log in with it, then refresh or log out with the returned tokens. The
 * later tests cover the listen address rule and run the real program, looking at its URL, outbox
 * file, output and exit status.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "auth/identity_client.hpp"
#include "auth/instant.hpp"
#include "auth/tokens.hpp"
#include "http_server.hpp"
#include "identity_service.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_process.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel::identity_dev {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The client_id has to be one the service knows; "other" in its place gets unknown_client.
std::string send_body(const std::string& to) {
  return json{{"channel", "email"}, {"client_id", "va-zudi"}, {"target", to}}.dump();
}
std::string login_body(const std::string& to, const std::string& code) {
  return json{{"channel", "email"},
              {"client_id", "va-zudi"},
              {"code", code},
              {"device_label", "box · linux"},
              {"target", to}}
      .dump();
}
// Refresh and logout both take this body.
std::string refresh_body(const std::string& refresh) {
  return json{{"refresh", refresh}}.dump();
}

// Parsing runs with exceptions off, so a body that is not JSON gives "" instead of throwing. An
// object passed here must hold "error": operator[] would insert null for a missing key, and
// value() throws on null.
std::string error_code(const Reply& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j["error"].value("code", "") : "";
}

class ServiceTest : public ::testing::Test {
 protected:
  // Declared before service, so the clock and the record exist before the service is built and
  // outlive it.
  SystemTime now = parse_rfc3339("2030-01-01T00:00:00Z").value();
  std::vector<SentCode> sent;
  IdentityService service{{.access_ttl = 900s, .refresh_ttl = 3600s},
                          [this] { return now; },
                          [this](const SentCode& c) { sent.push_back(c); }};

  // Returns the newest recorded code, which after a refused send would be an older one. The check
  // is EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string code_for(const std::string& to) {
    auto r = service.handle("/auth/v1/code/send", send_body(to));
    EXPECT_EQ(r.status, 204) << r.body;
    return sent.empty() ? "" : sent.back().code;
  }
};

TEST_F(ServiceTest, CodesAreSixDigitsOnePerMinuteSingleUseAndExpireAfterTenMinutes) {
  std::string code = code_for("a@b.cn");
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(sent.back().to, "a@b.cn");

  now += 59s;
  // Other letter case, same mailbox: the limit still applies. At 59 s of the 60 s wait, the
  // message must say 1 second is left.
  auto again = service.handle("/auth/v1/code/send", send_body("A@B.cn"));
  EXPECT_EQ(again.status, 429);
  EXPECT_NE(again.body.find("发送过于频繁，请 1 秒后再试"), std::string::npos) << again.body;

  // The refused send must leave the first code usable. Once used, it reports code_expired, just
  // like one that is too old.
  auto ok = service.handle("/auth/v1/code/login", login_body("a@b.cn", code));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(error_code(service.handle("/auth/v1/code/login", login_body("a@b.cn", code))),
            "code_expired");

  now += 1s;
  std::string second = code_for("a@b.cn");
  // Exactly ten minutes after sending, the code is already dead: the end of its life is exclusive.
  now += 10min;
  EXPECT_EQ(error_code(service.handle("/auth/v1/code/login", login_body("a@b.cn", second))),
            "code_expired");
}

TEST_F(ServiceTest, FifthWrongTryBurnsTheCode) {
  std::string code = code_for("a@b.cn");
  // Picks a guess that differs from the real code even if that happens to be 000000.
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 1; i <= 4; ++i) {
    auto r = service.handle("/auth/v1/code/login", login_body("a@b.cn", wrong));
    EXPECT_EQ(error_code(r), "code_mismatch") << i;
  }
  auto fifth = service.handle("/auth/v1/code/login", login_body("a@b.cn", wrong));
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(error_code(fifth), "too_many_attempts");
  // Even the right code fails after the fifth wrong try.
  EXPECT_EQ(error_code(service.handle("/auth/v1/code/login", login_body("a@b.cn", code))),
            "code_expired");
}

TEST_F(ServiceTest, RefreshRotatesAndLogoutRevokes) {
  auto login = service.handle("/auth/v1/code/login", login_body("a@b.cn", code_for("a@b.cn")));
  auto first = read_tokens(login.body);
  ASSERT_TRUE(first) << login.body;
  EXPECT_EQ(first->client_id, "va-zudi");
  EXPECT_EQ(first->user.email, "a@b.cn");
  EXPECT_FALSE(first->user.id.empty());
  EXPECT_EQ(first->access_expires_at, now + 900s);
  EXPECT_EQ(first->refresh_expires_at, now + 3600s);

  // Moving the clock shows that the new access expiry counts from the refresh: 910 s after login,
  // not 900 s.
  now += 10s;
  auto r = service.handle("/auth/v1/refresh", refresh_body(first->refresh));
  auto second = read_tokens(r.body);
  ASSERT_TRUE(second) << r.body;
  EXPECT_NE(second->access, first->access);
  EXPECT_NE(second->refresh, first->refresh);
  EXPECT_EQ(second->user, first->user);
  EXPECT_EQ(second->access_expires_at, now + 900s);

  auto spent = service.handle("/auth/v1/refresh", refresh_body(first->refresh));
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(error_code(spent), "invalid_refresh");

  EXPECT_EQ(service.handle("/auth/v1/logout", refresh_body(second->refresh)).status, 204);
  EXPECT_EQ(service.handle("/auth/v1/refresh", refresh_body(second->refresh)).status, 401);
  // Logging out with an unknown token still succeeds, so a repeated logout does no harm.
  EXPECT_EQ(service.handle("/auth/v1/logout", refresh_body("unknown")).status, 204);
}

TEST_F(ServiceTest, RefreshTokenExpires) {
  auto login = service.handle("/auth/v1/code/login", login_body("a@b.cn", code_for("a@b.cn")));
  auto t = read_tokens(login.body);
  ASSERT_TRUE(t);
  // Lands exactly on refresh_ttl, which already counts as expired.
  now += 3600s;
  EXPECT_EQ(service.handle("/auth/v1/refresh", refresh_body(t->refresh)).status, 401);
}

TEST_F(ServiceTest, RefusesMalformedRequests) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* code;
  };
  // The repeated "target" key matters because a default nlohmann parse would silently accept it. A
  // login for an address that was never sent a code gives code_expired, not an error of its own.
  const Case cases[] = {
      {"/auth/v1/code/send", "not json", 400, "bad_request"},
      {"/auth/v1/code/send",
       R"({"channel":"email","client_id":"va-zudi","target":"a@b.cn","target":"c@d.cn"})", 400,
       "bad_request"},
      {"/auth/v1/code/send", R"({"channel":"email","client_id":"other","target":"a@b.cn"})", 400,
       "unknown_client"},
      {"/auth/v1/code/send", send_body("not-an-address"), 400, "invalid_target"},
      {"/auth/v1/code/login", login_body("nobody@b.cn", "123456"), 400, "code_expired"},
      {"/auth/v1/refresh", "{}", 400, "bad_request"},
      {"/auth/v1/other", "{}", 404, "not_found"},
  };
  for (const auto& c : cases) {
    auto r = service.handle(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(error_code(r), c.code) << r.body;
    // Every message is for people: Chinese text, not a code.
    EXPECT_FALSE(json::parse(r.body)["error"]["message"].get<std::string>().empty());
  }
  // No refused send may reach the callback.
  EXPECT_TRUE(sent.empty());
}

TEST(ListenAddress, OnlyLoopback) {
  EXPECT_EQ(parse_listen("127.0.0.1:0")->host, "127.0.0.1");
  EXPECT_EQ(parse_listen("localhost:8080")->port, 8080);
  EXPECT_EQ(parse_listen("[::1]:1")->host, "::1");
  // Refused are addresses beyond loopback, a missing port, a port above 65535 and one that is not
  // a number.
  for (const char* refused : {"0.0.0.0:0", "192.168.1.2:80", "example.com:80", "127.0.0.1",
                              "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(parse_listen(refused)) << refused;
  }
}

TEST(IdentityDevProgram, AnnouncesItsAddressAndWritesCodesToAPrivateOutbox) {
  test::IdentityDev dev;
  EXPECT_EQ(dev.url().rfind("http://127.0.0.1:", 0), 0u) << dev.url();

  auto client = IdentityClient::from_setting(dev.url().c_str());
  ASSERT_TRUE(client);
  auto sent = test::run_co(client->send_code("dev@example.cn"));
  ASSERT_TRUE(sent) << sent.error().display();

  // Read as soon as send_code succeeds, so the line must be in the file before the client gets its
  // reply.
  std::ifstream outbox(dev.outbox());
  std::string line;
  ASSERT_TRUE(std::getline(outbox, line));
  // Compares raw text because key order is lost on parsing: "to" must come before "code".
  EXPECT_EQ(line.rfind(R"({"to":"dev@example.cn","code":")", 0), 0u) << line;
  auto entry = json::parse(line);
  EXPECT_EQ(entry["to"], "dev@example.cn");
  EXPECT_EQ(entry["code"].get<std::string>().size(), 6u);
  EXPECT_TRUE(parse_rfc3339(entry["sent_at"].get<std::string>()));
  struct stat st {};
  ASSERT_EQ(::stat(dev.outbox().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream out(dev.output());
  std::string all((std::istreambuf_iterator<char>(out)), {});
  // The code must show up in the program's output as well as in the outbox.
  EXPECT_NE(all.find(entry["code"].get<std::string>()), std::string::npos);
}

TEST(IdentityDevProgram, RefusesToListenBeyondLoopback) {
  test::TempDir dir;
  int rc = test::run_and_wait({test::IdentityDev::binary().string(), "--listen", "0.0.0.0:0",
                               "--outbox", (dir / "outbox").string()},
                              dir / "out.txt", 10s);
  EXPECT_EQ(rc, 2);
}

}  // namespace
}  // namespace merxel::identity_dev
