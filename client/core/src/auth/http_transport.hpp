#pragma once

#include <chrono>
#include <memory>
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

struct HttpResponse {
  long status = 0;
  // The body decoded from the charset the response names (UTF-8 when none), malformed
  // sequences replaced.
  std::string text;
};

// JSON POSTs over libcurl. Every transport of the process shares one connection cache, so
// connections to the service are reused. A request blocks a thread of a small pool kept for
// blocking calls, never a thread of the caller's runtime.
class HttpTransport : public std::enable_shared_from_this<HttpTransport> {
 public:
  // Fails with the network kind when the HTTP library cannot be set up.
  static Result<std::shared_ptr<const HttpTransport>> create(HttpOptions options);

  // Fails with the network kind when no response arrives (refused, TLS failure, time-out) or
  // its body cannot be read. Any status is a response.
  boost::asio::awaitable<Result<HttpResponse>> post_json(std::string url, std::string body) const;

  const HttpOptions& options() const { return options_; }

  explicit HttpTransport(HttpOptions options) : options_(std::move(options)) {}

 private:
  Result<HttpResponse> perform(const std::string& url, const std::string& body) const;

  HttpOptions options_;
};

}  // namespace merxel
