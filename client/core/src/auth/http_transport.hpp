#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"

namespace merxel {

struct HttpOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout;
  // From the start of connecting until the whole body has been read.
  std::chrono::milliseconds total_timeout;
  // Certificates to trust instead of the system store (PEM file); empty: the system store.
  std::string ca_file;
};

// The exit a request leaves through. Set explicitly: libcurl would otherwise obey the
// environment's `*_proxy` variables.
struct HttpProxy {
  // "http://host:port", "https://host:port" or "socks5h://host:port" (names resolved at the
  // proxy); never with credentials in it.
  std::string url;
  // Empty: the proxy is not asked to authenticate anyone.
  std::string username;
  std::string password;
};

// Codes of the failures a request through a proxy tells apart (network kind).
struct HttpResponse {
  long status = 0;
  // The body decoded from the charset the response names (UTF-8 when none), malformed
  // sequences replaced.
  std::string text;
};

// JSON POSTs over libcurl. Every transport of the process shares one connection cache, so
// connections to the service are reused; a request through a proxy shares none of it (no TLS
// session, connection or cookie), so no two exits can be linked by what they resume. A request
// blocks a thread of a small pool kept for blocking calls, never a thread of the caller's runtime.
class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
 public:
  // Fails with the network kind when the HTTP library cannot be set up.
  static Result<std::shared_ptr<const HttpTransport>> create(HttpOptions options);

  // Fails with the network kind when no response arrives (refused, TLS failure, time-out) or
  // its body cannot be read. Any status is a response.
  boost::asio::awaitable<Result<HttpResponse>> post_json(std::string url, std::string body) const;
  // A GET through `proxy` only, never directly and never through another proxy. Failures carry
  // the proxy codes above where the cause is known; the proxy refusing the credentials (a 407, or
  // a 401, which some proxies send instead) is one, not a response. Cancelling the caller cuts
  // the request short.
  boost::asio::awaitable<Result<HttpResponse>> get_via(std::string url, HttpProxy proxy) const;

  const HttpOptions& options() const { return options_; }

  explicit HttpTransport(HttpOptions options) : options_(std::move(options)) {}

 private:
  struct Request {
    std::string url;
    std::optional<std::string> json_body;  // none: a GET
    std::optional<HttpProxy> proxy;        // none: libcurl's own choice (the environment)
  };
  // Ends early, failed, once `stop` is set.
  Result<HttpResponse> perform(const Request& request,
                               const std::atomic<bool>* stop = nullptr) const;

  HttpOptions options_;
};

}  // namespace merxel
