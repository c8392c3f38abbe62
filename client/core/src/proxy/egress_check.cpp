#include "proxy/egress_check.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "auth/http_transport.hpp"
#include "auth/settings.hpp"
#include "common/text.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// The error the page shows for a failed request, the cause first and the library's words after.
AppError egress_failure(const AppError& e) {
  const ErrorCode code = e.code();
  if (code == error_code::kHttpProxyConnect) {
    return AppError::proxy(error_code::kProxyConnectFailed,
                           "连不上代理服务器 (" + e.message() + ")");
  }
  if (code == error_code::kHttpProxyAuth) {
    return AppError::proxy(error_code::kProxyAuthFailed, "代理用户名或密码错误");
  }
  if (code == error_code::kHttpProxyTls) {
    return AppError::proxy(error_code::kProxyUntrusted,
                           "代理服务器的证书不受信任 (" + e.message() + ")");
  }
  if (code == error_code::kHttpTimeout) {
    return AppError::proxy(error_code::kProxyTimeout, "代理响应超时 (" + e.message() + ")");
  }
  return AppError::proxy(error_code::kProxyCheckUnreachable,
                         "经代理访问检测地址失败 (" + e.message() + ")");
}

bool is_ip_address(const std::string& text) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// Built outside the coroutine: g++ 12 mishandles optional temporaries inside coroutine bodies.
HttpProxy http_proxy(const ProxySettings& proxy) {
  // Missing credentials become empty strings.
  return {.url = curl_proxy_url(proxy),
          .username = proxy.username.value_or(""),
          .password = proxy.password.value_or("")};
}

}  // namespace

Json to_json(const EgressReport& r) {
  return Json{{"exit_address", r.exit_address}, {"latency_ms", r.latency_ms}};
}

std::string curl_proxy_url(const ProxySettings& proxy) {
  if (proxy.scheme == ProxyScheme::Socks5) {
    return "socks5h://" + proxy.host + ":" + std::to_string(proxy.port);
  }
  return proxy_server_arg(proxy);
}

asio::awaitable<Result<EgressReport>> check_egress(ProxySettings proxy,
                                                   EgressCheckOptions options) {
  MERXEL_CO_TRY(auto transport,
                HttpTransport::create({.user_agent = std::string(auth_settings::kUserAgent),
                                       .connect_timeout = options.connect_timeout,
                                       .total_timeout = options.total_timeout,
                                       .ca_file = options.ca_file}));
  HttpProxy via = http_proxy(proxy);
  // The steady clock is not moved by changes to the system time. The span covers the whole request
  // but not the making of the transport.
  const auto started = std::chrono::steady_clock::now();
  auto response = co_await transport->get_via(options.check_url, std::move(via));
  const auto took = std::chrono::steady_clock::now() - started;
  if (!response) co_return fail(egress_failure(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return fail(AppError::proxy(error_code::kProxyCheckUnreachable,
                                   "检测地址经代理回答 HTTP " + std::to_string(response->status)));
  }
  // Trimmed first, since inet_pton would refuse an address followed by a newline.
  std::string address(trim_space(response->text));
  if (!is_ip_address(address)) {
    co_return fail(
        AppError::proxy(error_code::kProxyCheckUnreachable, "检测地址的回答不是 IP 地址"));
  }
  // The cast cuts off fractions: 249.9 ms is reported as 249.
  co_return EgressReport{
      .exit_address = std::move(address),
      .latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count()};
}

}  // namespace merxel
