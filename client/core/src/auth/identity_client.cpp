/*
 * Turns four account actions (send a code, log in, refresh, log out) into JSON POSTs and their
 * answers into tokens or errors. A client comes from from_env or from_setting, which settle the
 * base address and refuse clear-text http to another host before a transport is made. Each action
 * builds its body, hands it to call, and gets back the text of a 2xx answer or an error made by
 * decode_error. Login and refresh then parse that text with read_tokens, while the other two drop
 * it. Nothing here stores tokens; the caller does that.
 */
#include "auth/identity_client.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include "auth/charset.hpp"
#include "auth/http_transport.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// Request bodies are flat objects of strings; std::map writes the keys in ascending byte order.
std::string body_of(const std::map<std::string, std::string>& fields) {
  return nlohmann::json(fields).dump();
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Whether the host of a URL is this machine: "localhost", 127.0.0.0/8 or [::1].
bool host_is_loopback(std::string_view after_scheme) {
  // The authority ends at the first "/", "?" or "#": "localhost:8080/api" leaves "localhost:8080".
  // With none of them, find_first_of gives npos and the whole text is kept.
  std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host;
  // An IPv6 host contains colons, so it is taken from between its brackets before the port is cut
  // at a colon below.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  host = std::string(authority.substr(0, authority.find(':')));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

AppError auth_err(std::string message) {
  return AppError::platform_auth(std::move(message));
}

// A body that is not an error envelope is no second failure: the status number alone then makes
// the message.
AppError decode_error(long status, std::string_view body) {
  if (auto message = read_error_message(body)) return auth_err(std::move(*message));
  return auth_err("平台返回 HTTP " + std::to_string(status));
}

Result<IdentityClient> IdentityClient::from_env(IdentityClientOptions options) {
  return from_setting(std::getenv(auth_settings::kBaseUrlVariable), std::move(options));
}

Result<IdentityClient> IdentityClient::from_setting(const char* value,
                                                    IdentityClientOptions options) {
  std::string base;
  // The null test must come first, as getenv gives nullptr for an unset variable and the later
  // tests read the text.
  if (value && is_valid_utf8(value) && !trim_unicode(value).empty()) {
    base = value;  // taken as written, not trimmed
  } else {
    base = auth_settings::default_base_url();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A value made only of slashes, such as "//", ends up empty here. It is refused and does not
  // fall back to the default.
  if (base.empty()) return fail(auth_err("平台地址为空"));
  // Codes and refresh tokens travel in the request bodies: in clear only within this machine.
  if (starts_with_nocase(base, "http://") && !host_is_loopback(std::string_view(base).substr(7))) {
    return fail(auth_err("平台地址必须使用 https（http 只允许本机地址）: " + base));
  }

  // The transport copies what it needs from `options` before the return below moves them into the
  // client, so the two steps cannot be swapped.
  auto transport = HttpTransport::create({.user_agent = std::string(auth_settings::kUserAgent),
                                          .connect_timeout = options.connect_timeout,
                                          .total_timeout = options.total_timeout,
                                          .ca_file = options.ca_file});
  if (!transport) return fail(transport.error());
  return IdentityClient(std::move(base), std::move(options), std::move(*transport));
}

// A failure of post_json means no usable response arrived and is passed on unchanged. A response
// outside 200–299, a 302 for instance, becomes the service's own message where it has one.
asio::awaitable<Result<std::string>> IdentityClient::call(std::string_view path,
                                                          std::string body) const {
  auto response = co_await transport_->post_json(url(path), std::move(body));
  if (!response) co_return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    co_return fail(decode_error(response->status, response->text));
  }
  co_return std::move(response->text);
}

// The parameters are taken by value so that the coroutine frame owns them across suspension. A 2xx
// status alone means success; the answer's text is not looked at.
asio::awaitable<Status> IdentityClient::send_code(std::string email) const {
  // Bodies are built before the first suspension: g++ 12 miscompiles braced lists inside
  // co_await expressions.
  std::string body = body_of({{"channel", std::string(auth_settings::kChannel)},
                              {"client_id", std::string(auth_settings::kClientId)},
                              {"target", std::string(trim_unicode(email))}});
  auto answer = co_await call("/auth/v1/code/send", std::move(body));
  if (!answer) co_return fail(answer.error());
  co_return Status{};
}

// Blanks around the typed email and code are trimmed, while the device label goes out as given.
asio::awaitable<Result<Tokens>> IdentityClient::login(std::string email, std::string code,
                                                      std::string device_label) const {
  std::string body = body_of({{"channel", std::string(auth_settings::kChannel)},
                              {"client_id", std::string(auth_settings::kClientId)},
                              {"code", std::string(trim_unicode(code))},
                              {"device_label", std::move(device_label)},
                              {"target", std::string(trim_unicode(email))}});
  auto answer = co_await call("/auth/v1/code/login", std::move(body));
  if (!answer) co_return fail(answer.error());
  auto tokens = read_tokens(*answer);
  if (!tokens) co_return fail(auth_err("登录响应解析失败: " + tokens.error().message()));
  co_return std::move(*tokens);
}

// The token is sent exactly as given. The answer must be a complete token record, a refresh token
// included, or read_tokens refuses it.
asio::awaitable<Result<Tokens>> IdentityClient::refresh(std::string refresh_token) const {
  std::string body = body_of({{"refresh", std::move(refresh_token)}});
  auto answer = co_await call("/auth/v1/refresh", std::move(body));
  if (!answer) co_return fail(answer.error());
  auto tokens = read_tokens(*answer);
  if (!tokens) co_return fail(auth_err("刷新响应解析失败: " + tokens.error().message()));
  co_return std::move(*tokens);
}

// Only asks the service to end the session; tokens kept on this machine are for the caller to
// clear.
asio::awaitable<Status> IdentityClient::logout(std::string refresh_token) const {
  std::string body = body_of({{"refresh", std::move(refresh_token)}});
  auto answer = co_await call("/auth/v1/logout", std::move(body));
  if (!answer) co_return fail(answer.error());
  co_return Status{};
}

}  // namespace merxel
