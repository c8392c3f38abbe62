#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/identity_client.hpp"
#include "auth/token_store.hpp"
#include "auth/tokens.hpp"
#include "common/async_mutex.hpp"
#include "common/json.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"

namespace merxel {

// The session as the page sees it: no token, phone or status ever reaches it.
struct AuthSessionDto {
  std::string user_id;
  std::string tenant_id;
  std::string email;
  std::string client_id;
  std::string access_expires_at;   // RFC 3339, UTC written "+00:00"
  std::string refresh_expires_at;  // RFC 3339, UTC written "+00:00"

  Json to_json() const;
  friend bool operator==(const AuthSessionDto&, const AuthSessionDto&) = default;
};

AuthSessionDto auth_session_dto(const Tokens& tokens);

// "<host name> · <operating system>"; the host name falls back when unavailable. Never fails.
std::string device_label();
// The same from what the host-name lookup gave (nothing: it failed).
std::string device_label_from(const std::optional<std::string>& host_name);

// The session runtime: the identity client, the token store and the current session's tokens.
// `login`, `restore` and `logout` run one at a time (the service rotates refresh tokens, so two
// of them overlapping would undo each other's work); that session lock is held across the
// service call, which has its own bound. The cache lock is held only to copy the tokens out or
// to replace them. Store calls (the keychain blocks) run on the blocking pool. Warnings go to
// the logger "merxel_core::auth".
class AuthRuntime {
 public:
  using Cache = Poisonable<std::optional<Tokens>>;

  AuthRuntime(IdentityClient client, std::shared_ptr<TokenStore> store, Clock clock = system_now)
      : client_(std::move(client)), store_(std::move(store)), clock_(std::move(clock)) {}

  const IdentityClient& client() const { return client_; }

  // A copy of the cached tokens; nothing also when the cache lock is unusable.
  std::optional<Tokens> current();
  // Write access to the cache for one replacement; "登录态锁失效" once a holder failed inside.
  Result<Cache::Guard> cache_mut();

  // Signs in with the e-mailed code: the tokens are stored, then cached.
  boost::asio::awaitable<Result<Tokens>> login(std::string email, std::string code);
  // Brings back the stored session, refreshed first when the access token expires within
  // 60 s. Nothing when no session is stored, the refresh token has expired or the service
  // rejects the refresh (the store is then cleared, unless it already holds other tokens). An
  // unanswered refresh is an error and keeps the store as it is.
  boost::asio::awaitable<Result<std::optional<Tokens>>> restore();
  // Revokes the session on the service when it can and always ends it locally.
  boost::asio::awaitable<Status> logout();

 private:
  IdentityClient client_;
  std::shared_ptr<TokenStore> store_;
  Clock clock_;
  Cache cache_;
  AsyncMutex session_;
};

}  // namespace merxel
