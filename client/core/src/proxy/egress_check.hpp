#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/proxy.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"

namespace merxel {

class HttpTransport;

// Where a proxy lets its traffic out, and how long the check took.
struct EgressReport {
  std::string exit_address;
  std::int64_t latency_ms = 0;
};

Json to_json(const EgressReport& r);

struct EgressCheckOptions {
  // Answers the caller's address as plain text.
  std::string check_url;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{15000};
  // Certificates to trust instead of the system store (tests); empty: the system store.
  std::string ca_file;
};

// Asks `check_url` through `proxy`, and nothing but it, for the address it sees. Fails with the
// proxy kind and the cause in words: the proxy cannot be reached, refuses the credentials, took
// too long, or could not reach the check address.
boost::asio::awaitable<Result<EgressReport>> check_egress(ProxySettings proxy,
                                                          EgressCheckOptions options);

// libcurl's address of the proxy: SOCKS5 names are resolved at the proxy, as the browser does.
std::string curl_proxy_url(const ProxySettings& proxy);

}  // namespace merxel
