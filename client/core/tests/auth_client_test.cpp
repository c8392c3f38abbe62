/*
 * Checks the identity client from the outside: which base URLs it accepts, the exact requests it
 * sends, and the error each kind of answer or failure turns into. Tests that send requests mostly
 * point a client at a loopback stub with one canned response, run the coroutine to its result with
 * run_co, and then read the recorded requests back. The last test uses a local IdentityDev
 * service, where order matters: a code is sent first, a login spends it, and the login's refresh
 * token feeds the later calls. Failures come back as AppError values, PlatformAuth for a refused
 * or unreadable answer and Network when no answer arrived.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "auth/identity_client.hpp"
#include "auth/settings.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_loopback_server.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::run_co;

// A complete token answer, on which the successful logins and the refresh rest. Its user holds
// nothing but an id, so the parser has to accept a user without an e-mail or tenant.
const std::string kTokensJson =
    R"({"access":"acc","refresh":"ref","access_expires_at":"2030-01-01T00:00:00Z",)"
    R"("refresh_expires_at":"2030-02-01T00:00:00Z","client_id":"va-zudi","user":{"id":"u1"}})";

// A rejected base URL is thrown, because gtest's ASSERT macros return void and cannot be used in a
// function that returns a value. gtest reports the exception as a failure of the calling test.
IdentityClient client_for(const std::string& base, IdentityClientOptions options = {}) {
  auto c = IdentityClient::from_setting(base.c_str(), std::move(options));
  if (!c) throw std::runtime_error(c.error().display());
  return std::move(*c);
}

// The body of the one request a stub saw.
std::string body_of(const std::string& request) {
  // The 4 is the length of the blank line that ends the headers, which the request must contain. A
  // request with no body gives an empty string.
  return request.substr(request.find("\r\n\r\n") + 4);
}

// Each value is set in the real environment and the resulting base is read back through url(), so
// the test sees what a request would use.
TEST(IdentityClientSetup, BaseUrlFromTheEnvironment) {
  const std::string fallback(auth_settings::default_base_url());
  struct Case {
    std::optional<std::string> value;
    std::string base;  // empty: creation fails with "平台地址为空"
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t ", fallback},
      {"\u3000", fallback},
      {"\xff\xfe", fallback},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {" http://h/ ", " http://h/ "},
      {"/", ""},
      {"///", ""},
  };
  const char* saved = std::getenv(auth_settings::kBaseUrlVariable);
  // Copied before the loop, since setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(auth_settings::kBaseUrlVariable, c.value->c_str(), 1);
    } else {
      ::unsetenv(auth_settings::kBaseUrlVariable);
    }
    auto client = IdentityClient::from_env();
    if (c.base.empty()) {
      // The cases that expect a failure all carry a value, so this dereference never meets
      // nullopt.
      ASSERT_FALSE(client) << *c.value;
      EXPECT_EQ(client.error(), AppError::platform_auth("平台地址为空"));
    } else {
      ASSERT_TRUE(client) << c.value.value_or("(unset)");
      // For the base with three trailing slashes this expects exactly one slash between the port
      // and "auth".
      EXPECT_EQ(client->url("/auth/v1/refresh"), c.base + "/auth/v1/refresh");
    }
  }
  if (restore) {
    ::setenv(auth_settings::kBaseUrlVariable, restore->c_str(), 1);
  } else {
    ::unsetenv(auth_settings::kBaseUrlVariable);
  }
  EXPECT_FALSE(fallback.empty());
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The same
  // idiom is used below.
  EXPECT_EQ(fallback.rfind("https://", 0), 0u);
}

// Codes and refresh tokens travel in the bodies: plain http only to this machine.
TEST(IdentityClientSetup, PlainHttpOnlyForLoopbackHosts) {
  struct Case {
    const char* base;
    bool accepted;
  };
  // The refusals include near misses: a name that merely begins with localhost, and a URL where
  // the loopback address is user info before the @ and the host is what follows it. The scheme is
  // compared without regard to case.
  const Case cases[] = {
      {"http://127.0.0.1:9", true},
      {"http://127.8.0.1", true},
      {"HTTP://localhost:9/", true},
      {"http://[::1]:9", true},
      {"https://id.example.cn", true},
      {"http://id.example.cn", false},
      {"http://10.0.0.1:9", false},
      {"Http://localhost.example.cn", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://[::2]:9", false},
  };
  for (const auto& c : cases) {
    auto client = IdentityClient::from_setting(c.base);
    EXPECT_EQ(bool(client), c.accepted) << c.base;
    if (!client) {
      EXPECT_EQ(client.error().kind(), AppError::Kind::PlatformAuth);
      // The refusal comes at creation, before a request could carry anything, and its text has to
      // mention https.
      EXPECT_NE(client.error().message().find("https"), std::string::npos) << c.base;
    }
  }
}

TEST(IdentityClientRequests, BodiesHaveAscendingKeysAndTrimmedAddressAndCode) {
  LoopbackServer stub(LoopbackServer::Mode::Respond,
                      LoopbackServer::response("200 OK", "application/json", kTokensJson));
  // The extra slashes must be dropped, or the request lines below would start with "POST ///auth".
  auto client = client_for(stub.url() + "//");
  // The address and the code lose their surrounding white space, the ideographic space included.
  // The device label keeps its spaces and is sent as given.
  auto tokens = run_co(client.login(" \u3000a@b.cn\t", " 123456 ", " host · linux "));
  ASSERT_TRUE(tokens) << tokens.error().display();
  ASSERT_TRUE(run_co(client.send_code(" a@b.cn ")));
  ASSERT_TRUE(run_co(client.refresh("r1")));
  ASSERT_TRUE(run_co(client.logout("r2")));

  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Bodies are compared as text, so key order and spacing count as well as values. Refresh and
  // logout send the token alone, without a client_id.
  const std::pair<const char*, const char*> expected[] = {
      {"POST /auth/v1/code/login HTTP/1.1",
       R"({"channel":"email","client_id":"va-zudi","code":"123456","device_label":" host · linux ","target":"a@b.cn"})"},
      {"POST /auth/v1/code/send HTTP/1.1",
       R"({"channel":"email","client_id":"va-zudi","target":"a@b.cn"})"},
      {"POST /auth/v1/refresh HTTP/1.1", R"({"refresh":"r1"})"},
      {"POST /auth/v1/logout HTTP/1.1", R"({"refresh":"r2"})"},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].rfind(expected[i].first, 0), 0u) << requests[i];
    EXPECT_EQ(body_of(requests[i]), expected[i].second);
    EXPECT_NE(requests[i].find("\r\nUser-Agent: merxel/0.1\r\n"), std::string::npos);
    EXPECT_NE(requests[i].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(requests[i].find("Authorization"), std::string::npos);
  }
}

TEST(IdentityClientRequests, OneConnectionCacheServesTheWholeProcess) {
  LoopbackServer stub(LoopbackServer::Mode::Respond,
                      LoopbackServer::response("204 No Content", "", ""));
  auto first = client_for(stub.url());
  auto second = client_for(stub.url());
  ASSERT_TRUE(run_co(first.send_code("a@b.cn")));
  ASSERT_TRUE(run_co(second.send_code("a@b.cn")));
  EXPECT_EQ(stub.requests().size(), 2u);
  // Two separate client objects, two requests, one connection: the second call reuses what the
  // first left open. A cache held per client would make this 2.
  EXPECT_EQ(stub.connections(), 1);
}

TEST(IdentityClientErrors, DecodeError) {
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  // The service's own message is used only when the error object has both code and message as
  // strings. Unknown keys are ignored, but a missing code, a null message or a repeated key falls
  // back to a text built from the HTTP status.
  const Case cases[] = {
      {401, R"({"error":{"code":"invalid_refresh","message":"登录已失效"}})", "登录已失效"},
      {400, R"({"error":{"code":"c","message":"m","extra":1},"trace":"x"})", "m"},
      {400, R"({"error":{"message":"没有 code"}})", "平台返回 HTTP 400"},
      {400, R"({"error":{"code":"c","message":null}})", "平台返回 HTTP 400"},
      {400, R"({"error":{"code":"c","message":"a","message":"b"}})", "平台返回 HTTP 400"},
      {503, "<html><body>Service Unavailable</body></html>", "平台返回 HTTP 503"},
      {502, "", "平台返回 HTTP 502"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.status, c.body), AppError::platform_auth(c.message)) << c.body;
  }
}

TEST(IdentityClientErrors, AnswersOfTheService) {
  struct Case {
    std::string response;
    std::string display;  // of the error; empty for success
  };
  // The message is in GBK, not UTF-8. The first case expects readable text, so the body must be
  // converted by the charset in Content-Type before the JSON is parsed.
  const std::string gbk_envelope =
      "{\"error\":{\"code\":\"x\",\"message\":\"\xd1\xe9\xd6\xa4\xc2\xeb\xb4\xed\xce\xf3\"}}";
  // An unreadable success body is a PlatformAuth error naming the missing field, and a 201 with
  // full tokens is as good as a 200.
  const Case cases[] = {
      {LoopbackServer::response("400 Bad Request", "application/json; charset=GBK", gbk_envelope),
       "平台认证失败: 验证码错误"},
      {LoopbackServer::response("503 Service Unavailable", "text/html", "<html></html>"),
       "平台认证失败: 平台返回 HTTP 503"},
      {LoopbackServer::response(
           "200 OK", "application/json",
           R"({"access":"a","refresh":"r","access_expires_at":"2030-01-01T00:00:00Z","client_id":"c","user":{"id":"u"}})"),
       "平台认证失败: 登录响应解析失败: missing field `refresh_expires_at`"},
      {LoopbackServer::response("200 OK", "application/json", "{}"),
       "平台认证失败: 登录响应解析失败: missing field `access`"},
      {LoopbackServer::response("201 Created", "application/json", kTokensJson), ""},
  };
  for (const auto& c : cases) {
    LoopbackServer stub(LoopbackServer::Mode::Respond, c.response);
    auto result = run_co(client_for(stub.url()).login("a@b.cn", "1", "d"));
    if (c.display.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.response;
      EXPECT_EQ(result.error().display(), c.display);
    }
  }
  // Valid JSON of the wrong shape, sent to refresh: the error has its own prefix, distinct from
  // the one for login.
  LoopbackServer not_tokens(LoopbackServer::Mode::Respond,
                            LoopbackServer::response("200 OK", "application/json", "[]"));
  auto refreshed = run_co(client_for(not_tokens.url()).refresh("r"));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), AppError::Kind::PlatformAuth);
  EXPECT_EQ(refreshed.error().message().rfind("刷新响应解析失败: ", 0), 0u);
}

TEST(IdentityClientErrors, NoAnswerIsANetworkError) {
  // A port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one, which getsockname reads
  // back. The socket never listens, so a connection to that port is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto refused = run_co(
      client_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).send_code("a@b.cn"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Network);

  LoopbackServer stall(LoopbackServer::Mode::Stall);
  // The connect limit of 8 s is far above the total of 400 ms, so the total limit has to end the
  // call. The bounds below check that it neither gave up early nor waited for the longer limit.
  auto started = std::chrono::steady_clock::now();
  auto timed_out =
      run_co(client_for(stall.url(), {.connect_timeout = 8s, .total_timeout = 400ms}).refresh("r"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), AppError::Kind::Network);
  EXPECT_EQ(timed_out.error().display().rfind("网络错误: ", 0), 0u);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  // The timed-out refresh was sent once and not repeated.
  EXPECT_EQ(stall.requests().size(), 1u);
}

TEST(IdentityClientErrors, CertificatesAreVerified) {
  auto tls = test::make_self_signed_localhost();
  LoopbackServer https(LoopbackServer::Mode::Respond,
                       LoopbackServer::response("204 No Content", "", ""), &tls);
  auto untrusted = run_co(client_for(https.url()).send_code("a@b.cn"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), AppError::Kind::Network);
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();
  // The handshake failed before any HTTP was sent, so the stub recorded no request.
  EXPECT_TRUE(https.requests().empty());

  // The same server is fine once its certificate is trusted: the refusal above was the check.
  test::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(dir / "ca.pem") << tls.cert_pem;
  auto trusted =
      run_co(client_for(https.url(), {.ca_file = (dir / "ca.pem").string()}).send_code("a@b.cn"));
  EXPECT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(https.requests().size(), 1u);
}

TEST(IdentityClientService, SignInRefreshAndLogoutAgainstTheLocalService) {
  test::IdentityDev dev;
  auto client = client_for(dev.url());
  ASSERT_TRUE(run_co(client.send_code("  user@example.cn ")));
  std::string code = dev.latest_code("user@example.cn");
  ASSERT_EQ(code.size(), 6u);

  // Picks a code that is sure to differ from the real one, even if that happens to be "000000".
  auto wrong = run_co(client.login("user@example.cn", code == "000000" ? "111111" : "000000", "d"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), AppError::platform_auth("验证码错误"));

  // The right code still works after one wrong attempt, and is trimmed on the way.
  auto tokens = run_co(client.login("user@example.cn", " " + code + " ", "box · linux"));
  ASSERT_TRUE(tokens) << tokens.error().display();
  EXPECT_EQ(tokens->user.email, "user@example.cn");
  EXPECT_EQ(tokens->client_id, "va-zudi");

  auto renewed = run_co(client.refresh(tokens->refresh));
  ASSERT_TRUE(renewed) << renewed.error().display();
  // A refresh replaces the refresh token, so the logout below has to send the renewed one.
  EXPECT_NE(renewed->refresh, tokens->refresh);

  ASSERT_TRUE(run_co(client.logout(renewed->refresh)));
  auto revoked = run_co(client.refresh(renewed->refresh));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), AppError::platform_auth("登录已失效，请重新登录"));
}

}  // namespace
}  // namespace merxel
