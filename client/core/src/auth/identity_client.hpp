#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/settings.hpp"
#include "auth/tokens.hpp"
#include "common/app_error.hpp"

namespace merxel {

class HttpTransport;

struct IdentityClientOptions {
  std::chrono::milliseconds connect_timeout = auth_settings::kConnectTimeout;
  std::chrono::milliseconds total_timeout = auth_settings::kTotalTimeout;
  // Certificates to trust instead of the system store (PEM file); empty: the system store.
  std::string ca_file;
};

// The channel to the identity service: four JSON POST endpoints under one base URL.
// Immutable; copies share one transport, and every call may run concurrently.
class IdentityClient {
 public:
  // Base URL from MX_PLATFORM_BASE_URL (or the built-in default when it is unset, not UTF-8 or
  // blank), trailing "/" removed. Fails with "平台地址为空" when nothing is left, and for a plain
  // "http" address whose host is not this machine.
  static Result<IdentityClient> from_env(IdentityClientOptions options = {});
  // The same rules for a given value of the variable (nullptr: unset).
  static Result<IdentityClient> from_setting(const char* value, IdentityClientOptions options = {});

  const std::string& base() const { return base_; }
  std::string url(std::string_view path) const { return base_ + std::string(path); }
  const IdentityClientOptions& options() const { return options_; }

  boost::asio::awaitable<Status> send_code(std::string email) const;
  boost::asio::awaitable<Result<Tokens>> login(std::string email, std::string code,
                                               std::string device_label) const;
  boost::asio::awaitable<Result<Tokens>> refresh(std::string refresh_token) const;
  boost::asio::awaitable<Status> logout(std::string refresh_token) const;

 private:
  IdentityClient(std::string base, IdentityClientOptions options,
                 std::shared_ptr<const HttpTransport> transport)
      : base_(std::move(base)), options_(std::move(options)), transport_(std::move(transport)) {}

  // POSTs `body` and turns a non-2xx status into decode_error; the 2xx body text otherwise.
  boost::asio::awaitable<Result<std::string>> call(std::string_view path, std::string body) const;

  std::string base_;
  IdentityClientOptions options_;
  std::shared_ptr<const HttpTransport> transport_;
};

// The error for a response whose status is outside 200–299: the envelope's "message", or
// "平台返回 HTTP <status>" when the body is not an envelope.
AppError decode_error(long status, std::string_view body);

// A platform-authentication error carrying `message` unchanged.
AppError auth_err(std::string message);

}  // namespace merxel
