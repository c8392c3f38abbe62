#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "auth/tokens.hpp"
#include "common/local_time.hpp"

namespace merxel::identity_dev {

struct ServiceConfig {
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
};

// A sign-in code the service "sends": the caller prints it and appends it to the outbox.
struct SentCode {
  std::string to;
  std::string code;
  SystemTime sent_at;
};

struct Reply {
  int status = 200;
  std::string body;  // JSON, or empty for 204
};

// The identity service's rules, without the network: codes of six digits valid 10 minutes, one
// new code per address per 60 s, at most 5 wrong tries per code, single use; random opaque
// tokens, refresh rotation, revocation on logout. Errors are envelopes
// {"error":{"code","message"}} with Chinese messages. Safe to call from several threads.
class IdentityService {
 public:
  static constexpr std::chrono::minutes kCodeLifetime{10};
  static constexpr std::chrono::seconds kResendInterval{60};
  static constexpr int kMaxWrongTries = 5;

  IdentityService(ServiceConfig config, Clock clock, std::function<void(const SentCode&)> send);

  // Answers a POST to `path` with the request body `body`.
  Reply handle(std::string_view path, std::string_view body);

 private:
  struct PendingCode {
    std::string code;
    SystemTime sent_at;
    int wrong_tries = 0;
    // Used, or too many wrong tries. Kept so the resend interval still counts from `sent_at`.
    bool spent = false;
  };
  struct Session {
    std::string access;
    std::string refresh;
    SystemTime access_expires_at;
    SystemTime refresh_expires_at;
    std::string device_label;
    std::string user_key;
  };

  Reply send_code(std::string_view body);
  Reply login(std::string_view body);
  Reply refresh(std::string_view body);
  Reply logout(std::string_view body);
  Reply issue(const std::string& user_key, std::string device_label);

  ServiceConfig config_;
  Clock clock_;
  std::function<void(const SentCode&)> send_;
  std::mutex mutex_;
  std::map<std::string, PendingCode> codes_;  // by lower-cased address
  std::map<std::string, User> users_;         // by lower-cased address
  std::map<std::string, Session> sessions_;   // by refresh token
};

// An error envelope body.
std::string envelope(std::string_view code, std::string_view message);

}  // namespace merxel::identity_dev
