/*
 * Signs the user in, resumes a stored session and signs out, keeping the service, the token store
 * and an in-memory cache in step. Each of these three operations holds the session lock from start
 * to end, so they never interleave within one runtime. Store access is handed to run_blocking. New
 * tokens are saved before they enter the cache, while sign-out empties the cache before the store.
 */
#include "auth/auth_runtime.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "auth/charset.hpp"
#include "auth/instant.hpp"
#include "auth/settings.hpp"
#include "common/blocking_pool.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// The two warnings of the session runtime carry this logger name as their source.
void warn(const std::string& text) {
  spdlog::default_logger()->clone("merxel_core::auth")->warn(text);
}

}  // namespace

Json AuthSessionDto::to_json() const {
  Json out = Json::object();
  out["user_id"] = user_id;
  out["tenant_id"] = tenant_id;
  out["email"] = email;
  out["client_id"] = client_id;
  out["access_expires_at"] = access_expires_at;
  out["refresh_expires_at"] = refresh_expires_at;
  return out;
}

// The refresh token is not copied; only its expiry time is passed on.
AuthSessionDto auth_session_dto(const Tokens& tokens) {
  return AuthSessionDto{
      .user_id = tokens.user.id,
      .tenant_id = tokens.user.tenant_id,
      .email = tokens.user.email,
      .client_id = tokens.client_id,
      .access_expires_at = format_rfc3339(tokens.access_expires_at, UtcSuffix::Offset),
      .refresh_expires_at = format_rfc3339(tokens.refresh_expires_at, UtcSuffix::Offset),
  };
}

// A missing name, invalid UTF-8 and a blank name all end in the fallback host name. A name such as
// " desk-1 " is trimmed and gives "desk-1 · " followed by the system name.
std::string device_label_from(const std::optional<std::string>& host_name) {
  std::string host(auth_settings::kFallbackHostName);
  if (host_name && is_valid_utf8(*host_name)) {
    std::string_view trimmed = trim_unicode(*host_name);
    if (!trimmed.empty()) host = trimmed;
  }
  return host + " · " + std::string(auth_settings::kDeviceOsName);
}

std::string device_label() {
  // The zeroed buffer is one byte longer than the size passed on, so the text is terminated even
  // if gethostname cuts the name short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return device_label_from(std::nullopt);
  return device_label_from(std::string(buf));
}

// Returns a copy, so the caller holds no lock. It does not take the session lock and can answer
// while a login is under way. A cache that cannot be locked reads as signed out here, whereas
// cache_mut reports an error.
std::optional<Tokens> AuthRuntime::current() {
  auto guard = cache_.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

// The guard moves to the caller and the cache stays locked until it is destroyed. Callers
// therefore use it in a small block of its own, which also keeps it from being held across a
// co_await.
Result<AuthRuntime::Cache::Guard> AuthRuntime::cache_mut() {
  auto guard = cache_.lock();
  if (!guard) return fail(auth_err("登录态锁失效"));
  return std::move(*guard);
}

asio::awaitable<Result<Tokens>> AuthRuntime::login(std::string email, std::string code) {
  auto session = co_await session_.lock();
  std::string label = device_label();
  auto tokens = co_await client_.login(std::move(email), std::move(code), std::move(label));
  if (!tokens) co_return fail(tokens.error());
  // The service has already opened the session; if it cannot be kept, the user signs in again.
  const Tokens& fresh = *tokens;
  // Capturing by reference works because the coroutine is suspended until the save is done and its
  // frame keeps `tokens` alive. A failed save returns before the cache is touched.
  if (auto saved = co_await run_blocking([this, &fresh] { return store_->save(fresh); }); !saved) {
    co_return fail(saved.error());
  }
  {
    auto cache = cache_mut();
    if (!cache) co_return fail(cache.error());
    **cache = *tokens;
  }
  co_return std::move(*tokens);
}

asio::awaitable<Result<std::optional<Tokens>>> AuthRuntime::restore() {
  auto session = co_await session_.lock();
  auto loaded = co_await run_blocking([this] { return store_->load(); });
  if (!loaded) co_return fail(loaded.error());
  if (!*loaded) co_return std::optional<Tokens>();
  Tokens tokens = std::move(**loaded);

  SystemTime now = clock_();
  // An expiry equal to `now` already counts as expired. The service is not asked, and a failure to
  // clear the store is ignored, since the answer is the same: no session.
  if (tokens.refresh_expires_at <= now) {
    (void)co_await run_blocking([this] { return store_->clear(); });
    co_return std::optional<Tokens>();
  }
  // When the access token needs no refresh, the stored tokens go straight to the cache without a
  // request to the service.
  if (tokens.access_needs_refresh(now)) {
    auto renewed = co_await client_.refresh(tokens.refresh);
    if (!renewed) {
      // Only an answer of the service ends the session; without one the stored tokens stay
      // for the next attempt.
      if (renewed.error().kind() != AppError::Kind::PlatformAuth) co_return fail(renewed.error());
      warn("刷新令牌被平台拒绝，转重新登录: " + renewed.error().message());
      // Another instance may have rotated the token meanwhile and stored the new one; that
      // session is not this refusal's to end.
      const std::string refused = tokens.refresh;
      (void)co_await run_blocking([this, &refused]() -> Status {
        // The store is read again and left alone only if it holds a different refresh token. If it
        // cannot be read, or still holds the refused one, it is cleared.
        auto stored = store_->load();
        if (stored && *stored && (*stored)->refresh != refused) return {};
        return store_->clear();
      });
      co_return std::optional<Tokens>();
    }
    tokens = std::move(*renewed);
    // The renewed tokens replace the stored ones first; if that fails, restore reports the error
    // and the cache keeps its earlier content.
    if (auto saved = co_await run_blocking([this, &tokens] { return store_->save(tokens); });
        !saved) {
      co_return fail(saved.error());
    }
  }
  {
    auto cache = cache_mut();
    if (!cache) co_return fail(cache.error());
    **cache = tokens;
  }
  co_return std::optional<Tokens>(std::move(tokens));
}

asio::awaitable<Status> AuthRuntime::logout() {
  auto session = co_await session_.lock();
  std::optional<Tokens> tokens = current();
  // With nothing cached, for example before any restore, the stored tokens are used so that the
  // service can still be told. A load error is passed over, and the local clearing goes ahead.
  if (!tokens) {
    auto loaded = co_await run_blocking([this] { return store_->load(); });
    if (loaded) tokens = std::move(*loaded);
  }
  if (tokens) {
    auto revoked = co_await client_.logout(tokens->refresh);
    // A failed revocation is only logged: signing out locally must also work when the service does
    // not answer.
    if (!revoked) warn("吊销平台会话失败，仅清本地: " + revoked.error().display());
  }
  {
    auto cache = cache_mut();
    if (!cache) co_return fail(cache.error());
    **cache = std::nullopt;
  }
  // The cache is already empty here, so a failure leaves this process signed out, but it is
  // reported because tokens may remain in the store.
  if (auto cleared = co_await run_blocking([this] { return store_->clear(); }); !cleared) {
    co_return fail(cleared.error());
  }
  co_return Status{};
}

}  // namespace merxel
