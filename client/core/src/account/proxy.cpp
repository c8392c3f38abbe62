/*
 * Validates an account's proxy as it was entered and formats it for the programs that connect
 * through it. make_proxy takes raw fields, stops at the first failing check and otherwise returns
 * settings with narrowed types and no empty credentials. The formatting functions and the JSON
 * form do no checking of their own and rely on values that already passed.
 */
#include "account/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/json_optional.hpp"

namespace merxel {

namespace {

constexpr std::size_t kMaxCredential = 255;
constexpr std::size_t kMaxHostName = 253;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t at = 0;
  // `<=` lets the loop see an empty last part, so "1.2.3." is refused instead of ending quietly.
  // After the last part `at` becomes size + 1, which ends the loop.
  while (at <= host.size()) {
    std::size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    std::string_view part = host.substr(at, end - at);
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit without an error, so "1a" is caught only by
    // comparing `stop` with the end of the part.
    if (part.empty() || part.size() > 3 || ec != std::errc() || stop != part.data() + part.size() ||
        value > 255) {
      return false;
    }
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

bool is_bracketed_ipv6(std::string_view host) {
  // The shortest accepted form is "[::]", 4 bytes.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  // inet_pton needs a terminated string, which a view into the middle of `host` is not.
  std::string inner(host.substr(1, host.size() - 2));
  in6_addr addr{};
  return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
}

// Letters, digits, '-' and '.'; no label empty or starting with '-'.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  std::size_t at = 0;
  // As in is_ipv4, `<=` makes a trailing dot produce an empty label, so "proxy.example." is
  // refused.
  while (at <= host.size()) {
    std::size_t end = host.find('.', at);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(at, end - at);
    if (label.empty() || label.front() == '-') return false;
    if (!std::ranges::all_of(label, [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
      return false;
    }
    at = end + 1;
  }
  return true;
}

bool is_valid_host(std::string_view host) {
  // An opening bracket commits the text to IPv6. A bare "::1" fails the other two forms because
  // neither allows ':', which would be ambiguous in front of the port.
  if (host.starts_with('[')) return is_bracketed_ipv6(host);
  return is_ipv4(host) || is_host_name(host);
}

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

Status check_credential(std::string_view field, std::string_view text) {
  // The limit is in bytes, not characters: 255 bytes pass, 256 do not.
  if (text.size() > kMaxCredential) {
    return fail(AppError::proxy(error_code::kProxyBadCredentials,
                                std::string(field) + "不能超过 255 字节"));
  }
  // A control character could end a header line or a field of the proxy's own protocol.
  if (std::ranges::any_of(text, [](char c) {
        // Without the cast, bytes of non-ASCII UTF-8 text would be negative where char is signed
        // and would count as control characters.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      })) {
    return fail(
        AppError::proxy(error_code::kProxyBadCredentials, std::string(field) + "不能含控制字符"));
  }
  return {};
}

Result<ProxySettings> make_proxy(const ProxyInput& in) {
  auto scheme = parse<ProxyScheme>(in.scheme);
  if (!scheme) {
    return fail(AppError::proxy(error_code::kProxyBadScheme, "不支持的代理协议 \"" + in.scheme +
                                                                 "\"，可用 http、https、socks5"));
  }
  if (!is_valid_host(in.host)) {
    return fail(AppError::proxy(
        error_code::kProxyBadHost,
        "代理地址须是 IPv4 地址、带方括号的 IPv6 地址或主机名: \"" + in.host + "\""));
  }
  // Checked while the port is still 64 bits wide. Narrowed first, 65537 would wrap to 1 and pass.
  if (in.port < 1 || in.port > 65535) {
    return fail(AppError::proxy(error_code::kProxyBadPort,
                                "代理端口须在 1 到 65535 之间: " + std::to_string(in.port)));
  }
  ProxySettings settings{.scheme = *scheme,
                         .host = in.host,
                         .port = static_cast<std::uint16_t>(in.port),
                         .username = non_empty(in.username),
                         .password = non_empty(in.password)};
  if (settings.username) MERXEL_CHECK(check_credential("用户名", *settings.username));
  if (settings.password) MERXEL_CHECK(check_credential("密码", *settings.password));
  // Empty credentials have become absent by now, so a SOCKS5 proxy with blank user name and
  // password fields is accepted.
  if (settings.scheme == ProxyScheme::Socks5 && (settings.username || settings.password)) {
    return fail(
        AppError::proxy(error_code::kProxySocks5Credentials, "SOCKS5 代理不支持用户名和密码"));
  }
  return settings;
}

namespace {

std::string server_arg(ProxyScheme scheme, const std::string& host, std::uint16_t port) {
  return std::string(name_of(scheme)) + "://" + host + ":" + std::to_string(port);
}

}  // namespace

std::string proxy_server_arg(const ProxySettings& p) {
  return server_arg(p.scheme, p.host, p.port);
}

std::string proxy_server_arg(const StoredProxy& p) {
  return server_arg(p.scheme, p.host, p.port);
}

Json to_json(const StoredProxy& p) {
  Json j = Json::object();
  j["scheme"] = name_of(p.scheme);
  j["host"] = p.host;
  j["port"] = p.port;
  j["username"] = json_or_null(p.username);
  j["has_password"] = p.password != PasswordPlace::None;
  // A sealed password is kept under a key anyone on the machine can derive: the page says so.
  j["password_place"] =
      p.password == PasswordPlace::None ? Json(nullptr) : Json(name_of(p.password));
  return j;
}

}  // namespace merxel
