// A proxy check against real proxy servers (tinyproxy with Basic authentication, microsocks)
// and a local site that answers its caller's address, as the check address does.
#include <gtest/gtest.h>

#include <fstream>

#include "proxy/egress_check.hpp"
#include "support/cdp_run.hpp"
#include "support/loopback_site.hpp"
#include "support/proxy_servers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cretPw";

ProxySettings via(ProxyScheme scheme, std::uint16_t port, std::optional<std::string> user = {},
                  std::optional<std::string> password = {}) {
  return {.scheme = scheme,
          .host = "127.0.0.1",
          .port = port,
          .username = std::move(user),
          .password = std::move(password)};
}

Result<EgressReport> check(const ProxySettings& proxy, const std::string& url,
                           std::chrono::milliseconds total = 10s, std::string ca_file = {}) {
  return test::run_co(
      check_egress(proxy, {.check_url = url,
                           .connect_timeout = std::min<std::chrono::milliseconds>(total, 5s),
                           .total_timeout = total,
                           .ca_file = std::move(ca_file)}));
}

class EgressCheck : public ::testing::Test {
 protected:
  test::TempDir tmp;
  test::LoopbackSite site{test::LoopbackSite::caller_address};
  std::string check_url = site.base() + "/ip";
};

// The address the site saw is the proxy's own outgoing one, for each kind of proxy, even when
// the environment tries to send the request elsewhere or straight out.
TEST_F(EgressCheck, AnswersTheProxysExitAddressWhateverTheEnvironmentSays) {
  auto http = test::ProxyServer::tinyproxy(tmp.path(), {{kUser, kPassword}});
  test::TempDir socks_dir;
  auto socks = test::ProxyServer::microsocks(socks_dir.path());
  test::SilentListener decoy;
  const std::string decoy_url = "http://127.0.0.1:" + std::to_string(decoy.port());
  test::ScopedEnv http_proxy("http_proxy", decoy_url);
  test::ScopedEnv all_proxy("ALL_PROXY", decoy_url);
  test::ScopedEnv no_proxy("no_proxy", "*");

  struct Case {
    const char* what;
    ProxySettings proxy;
    std::string exit;
  };
  const Case cases[] = {
      {"tinyproxy", via(ProxyScheme::Http, http->port(), kUser, kPassword), http->exit_address()},
      {"microsocks", via(ProxyScheme::Socks5, socks->port()), socks->exit_address()},
  };
  for (const Case& c : cases) {
    auto report = check(c.proxy, check_url);
    ASSERT_TRUE(report) << c.what << ": " << report.error().display();
    EXPECT_EQ(report->exit_address, c.exit) << c.what;
    EXPECT_GE(report->latency_ms, 0) << c.what;
    EXPECT_LT(report->latency_ms, 10000) << c.what;
  }
}

// An `https` proxy (stunnel in front of tinyproxy) whose certificate nobody vouches for is
// refused with that cause before the credentials go anywhere; trusted, it carries the check.
TEST_F(EgressCheck, AnHttpsProxyIsUsedOnlyWithATrustedCertificate) {
  auto http = test::ProxyServer::tinyproxy(tmp.path(), {{kUser, kPassword}});
  const auto tls = test::make_self_signed_localhost();
  test::TempDir tls_dir;
  auto https = test::ProxyServer::stunnel(tls_dir.path(), *http, tls);
  const ProxySettings proxy = via(ProxyScheme::Https, https->port(), kUser, kPassword);

  auto refused = check(proxy, check_url);
  ASSERT_FALSE(refused) << refused->exit_address;
  EXPECT_EQ(refused.error().code(), error_code::kProxyUntrusted) << refused.error().display();
  EXPECT_TRUE(refused.error().display().starts_with("代理或出口错误: 代理服务器的证书不受信任"))
      << refused.error().display();
  EXPECT_EQ(refused.error().display().find(kPassword), std::string::npos);

  std::ofstream(tls_dir.path() / "ca.pem") << tls.cert_pem;
  auto trusted = check(proxy, check_url, 10s, (tls_dir.path() / "ca.pem").string());
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(trusted->exit_address, http->exit_address());
}

// A check site that sees two exits resume one TLS session knows they belong to one person:
// checks through different proxies, and direct requests, share no session and no connection.
TEST_F(EgressCheck, ChecksThroughDifferentProxiesShareNoTlsSession) {
  const auto tls = test::make_self_signed_localhost();
  std::ofstream(tmp.path() / "ca.pem") << tls.cert_pem;
  const std::string ca = (tmp.path() / "ca.pem").string();
  test::LoopbackServer https_site(
      test::LoopbackServer::Mode::Respond,
      test::LoopbackServer::response("200 OK", "text/plain", "127.0.0.9"), &tls);
  auto a = test::ProxyServer::tinyproxy(tmp.path(), {{kUser, kPassword}});
  test::TempDir b_dir;
  auto b = test::ProxyServer::tinyproxy(b_dir.path(), std::nullopt, "127.0.0.3");

  for (const ProxySettings& proxy :
       {via(ProxyScheme::Http, a->port(), kUser, kPassword), via(ProxyScheme::Http, b->port()),
        via(ProxyScheme::Http, a->port(), kUser, kPassword)}) {
    auto report = check(proxy, https_site.url() + "/ip", 10s, ca);
    ASSERT_TRUE(report) << report.error().display();
  }
  EXPECT_EQ(https_site.connections(), 3);
  EXPECT_EQ(https_site.resumed(), 0);
}

// Each failure names its cause: the proxy refused the credentials, is not there, never answers,
// or could not reach the check address.
TEST_F(EgressCheck, FailuresNameTheirCause) {
  auto http = test::ProxyServer::tinyproxy(tmp.path(), {{kUser, kPassword}});
  test::TempDir stopped_dir;
  auto stopped = test::ProxyServer::tinyproxy(stopped_dir.path(), std::nullopt);
  const std::uint16_t stopped_port = stopped->port();
  stopped->stop();
  test::SilentListener hanging;
  const std::string unreachable_url = "http://127.0.0.1:1/ip";

  struct Case {
    const char* what;
    ProxySettings proxy;
    std::string url;
    std::string_view code;
    const char* words;
  };
  const Case cases[] = {
      {"wrong password", via(ProxyScheme::Http, http->port(), kUser, "wrong"), check_url,
       error_code::kProxyAuthFailed, "代理或出口错误: 代理用户名或密码错误"},
      {"no credentials", via(ProxyScheme::Http, http->port()), check_url,
       error_code::kProxyAuthFailed, "代理或出口错误: 代理用户名或密码错误"},
      {"proxy down", via(ProxyScheme::Http, stopped_port), check_url,
       error_code::kProxyConnectFailed, "代理或出口错误: 连不上代理服务器"},
      {"proxy never answers", via(ProxyScheme::Http, hanging.port()), check_url,
       error_code::kProxyTimeout, "代理或出口错误: 代理响应超时"},
      {"check address unreachable", via(ProxyScheme::Http, http->port(), kUser, kPassword),
       unreachable_url, error_code::kProxyCheckUnreachable, "代理或出口错误: "},
  };
  for (const Case& c : cases) {
    auto report = check(c.proxy, c.url, 2s);
    ASSERT_FALSE(report) << c.what << ": " << report->exit_address;
    EXPECT_EQ(report.error().code(), c.code) << c.what << ": " << report.error().display();
    EXPECT_TRUE(report.error().display().starts_with(c.words))
        << c.what << ": " << report.error().display();
    EXPECT_EQ(report.error().display().find("wrong"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace merxel
