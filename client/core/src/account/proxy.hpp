#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.hpp"
#include "common/json.hpp"

namespace merxel {

// Codes of the exit-proxy errors the page decides on.
enum class ProxyScheme { Http, Https, Socks5 };
constexpr auto names_of(ProxyScheme) {
  return NameTable<ProxyScheme, 3>{{{ProxyScheme::Http, "http"},
                                    {ProxyScheme::Https, "https"},
                                    {ProxyScheme::Socks5, "socks5"}}};
}

// An account's exit as the user gives it. Only `http` and `https` carry credentials: Chromium
// cannot authenticate to a SOCKS5 proxy.
struct ProxySettings {
  ProxyScheme scheme = ProxyScheme::Http;
  // An IPv4 address, a bracketed IPv6 address or a host name.
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The fields as they arrive, before anything is known to be valid.
struct ProxyInput {
  std::string scheme;
  std::string host;
  std::int64_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The settings, or the proxy error naming the first field that is wrong. Empty credentials count as
// none.
Result<ProxySettings> make_proxy(const ProxyInput& input);
// Whether `text` is a user name or password the proxy may be given.
Status check_credential(std::string_view field, std::string_view text);

// "scheme://host:port": Chromium's `--proxy-server` value and libcurl's proxy address. Never
// holds the credentials, which would show in a command line.
std::string proxy_server_arg(const ProxySettings& p);

// Where an account's proxy password is kept. Never in the database as text.
enum class PasswordPlace { None, Keychain, Sealed };
// "keychain", "sealed"; empty for none.
constexpr auto names_of(PasswordPlace) {
  // A proxy without a password keeps no place: no name (NULL in the store, null to the page).
  return NameTable<PasswordPlace, 2>{
      {{PasswordPlace::Keychain, "keychain"}, {PasswordPlace::Sealed, "sealed"}}};
}

// An account's proxy as the store keeps it.
struct StoredProxy {
  ProxyScheme scheme = ProxyScheme::Http;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  PasswordPlace password = PasswordPlace::None;
  // The password sealed under the machine key, when the keychain refused it.
  std::string sealed_password;
};

// The same for a stored proxy: what its account's browser is started with.
std::string proxy_server_arg(const StoredProxy& p);

// {scheme, host, port, username, has_password, password_place}: what the page may see; the
// place is null without a password.
Json to_json(const StoredProxy& p);

}  // namespace merxel
