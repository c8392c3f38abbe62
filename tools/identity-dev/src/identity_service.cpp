/*
 * Answers sign-in requests from three in-memory maps: pending codes, users and sessions. Each
 * handler first parses the body into named strings and refuses it with a 400 reply if that fails,
 * then takes the mutex before it touches a map. A code stored by sending is spent by logging in,
 * which ends in issuing a session; a refresh removes its session and issues another the same way.
 * Outcomes, refusals included, are returned as a status and body.
 */
#include "identity_service.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "auth/charset.hpp"
#include "auth/settings.hpp"
#include "auth/strict_json.hpp"
#include "common/secure_random.hpp"

namespace merxel::identity_dev {

namespace {

using nlohmann::json;

std::string six_digits() {
  // Rejection sampling keeps every code equally likely.
  std::uint32_t v;
  // Values from 4,294,000,000 up are drawn again because 2^32 is not a multiple of 1,000,000.
  // Below that limit each remainder occurs exactly 4,294 times.
  do {
    std::string raw = random_bytes(sizeof v);
    std::memcpy(&v, raw.data(), sizeof v);
  } while (v >= 4'294'000'000u);
  std::string code = std::to_string(v % 1'000'000);
  // Restores leading zeros: v = 1,000,042 leaves 42, which becomes "000042".
  return std::string(6 - code.size(), '0') + code;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact and the
// result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool plausible_email(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  if (s.find('@', at + 1) != std::string_view::npos) return false;
  if (s.substr(at + 1).find('.') == std::string_view::npos) return false;
  for (char c : s) {
    // Without the cast, bytes above 127 would be negative where char is signed, and non-ASCII
    // addresses would be refused as control characters.
    if (static_cast<unsigned char>(c) <= ' ') return false;
  }
  return s.size() <= 254;
}

Reply bad_request() {
  return {400, envelope("bad_request", "请求格式不对")};
}

// The string members of a request body; nothing when the body is not a flat object of the
// required strings.
std::optional<std::map<std::string, std::string>> fields(std::string_view body,
                                                         std::initializer_list<const char*> keys) {
  auto value = parse_json_unique_keys(body, {.max_bytes = 16 * 1024, .max_depth = 4});
  if (!value) return std::nullopt;
  auto f = JsonFields::of(*value);
  if (!f) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* key : keys) {
    auto v = f->text(key);
    if (!v) return std::nullopt;
    out[key] = std::move(*v);
  }
  return out;
}

// Needs a map for which fields() was asked for both keys; at() throws on a missing one.
bool known_client(const std::map<std::string, std::string>& f) {
  return f.at("channel") == auth_settings::kChannel &&
         f.at("client_id") == auth_settings::kClientId;
}

}  // namespace

// dump() throws on text that is not valid UTF-8, so both arguments must be UTF-8.
std::string envelope(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

IdentityService::IdentityService(ServiceConfig config, Clock clock,
                                 std::function<void(const SentCode&)> send)
    : config_(config), clock_(std::move(clock)), send_(std::move(send)) {}

Reply IdentityService::handle(std::string_view path, std::string_view body) {
  if (path == "/auth/v1/code/send") return send_code(body);
  if (path == "/auth/v1/code/login") return login(body);
  if (path == "/auth/v1/refresh") return refresh(body);
  if (path == "/auth/v1/logout") return logout(body);
  return {404, envelope("not_found", "接口不存在")};
}

Reply IdentityService::send_code(std::string_view body) {
  auto f = fields(body, {"channel", "client_id", "target"});
  if (!f) return bad_request();
  if (!known_client(*f)) return {400, envelope("unknown_client", "不支持的客户端或渠道")};
  std::string target(trim_unicode(f->at("target")));
  if (!plausible_email(target)) return {400, envelope("invalid_target", "邮箱地址格式不对")};

  SentCode sent;
  {
    std::lock_guard lock(mutex_);
    SystemTime now = clock_();
    std::string key = lower(target);
    // A spent code still blocks a new one until the interval ends. At exactly 60 s the request
    // passes.
    if (auto it = codes_.find(key);
        it != codes_.end() && now < it->second.sent_at + kResendInterval) {
      // Rounded up so that a refusal never says 0 seconds: with 0.5 s left the answer is 1.
      auto wait =
          std::chrono::ceil<std::chrono::seconds>(it->second.sent_at + kResendInterval - now);
      return {429, envelope("too_frequent",
                            "发送过于频繁，请 " + std::to_string(wait.count()) + " 秒后再试")};
    }
    // Replaces the whole entry, so the earlier code stops working and the wrong tries start again
    // from zero.
    codes_[key] = PendingCode{.code = six_digits(), .sent_at = now};
    sent = SentCode{.to = target, .code = codes_[key].code, .sent_at = now};
  }
  // Called after the lock is released, on a copy, so a slow callback does not hold up other
  // requests.
  send_(sent);
  return {204, ""};
}

Reply IdentityService::login(std::string_view body) {
  auto f = fields(body, {"channel", "client_id", "code", "device_label", "target"});
  if (!f) return bad_request();
  if (!known_client(*f)) return {400, envelope("unknown_client", "不支持的客户端或渠道")};
  std::string target(trim_unicode(f->at("target")));
  std::string key = lower(target);

  std::lock_guard lock(mutex_);
  SystemTime now = clock_();
  auto it = codes_.find(key);
  // The address is not checked for form here: send_code stores only plausible ones, so a malformed
  // one finds no entry and gets this same answer.
  if (it == codes_.end() || it->second.spent || now >= it->second.sent_at + kCodeLifetime) {
    return {400, envelope("code_expired", "验证码无效或已过期，请重新获取")};
  }
  if (!constant_time_equal(trim_unicode(f->at("code")), it->second.code)) {
    // Wrong tries one to four answer 400. The fifth spends the code and answers 429, after which
    // even the right code is refused as expired.
    if (++it->second.wrong_tries >= kMaxWrongTries) {
      it->second.spent = true;
      return {429, envelope("too_many_attempts", "验证码错误次数过多，请重新获取")};
    }
    return {400, envelope("code_mismatch", "验证码错误")};
  }
  it->second.spent = true;

  // A later login keeps the first id and the first spelling of the address, even if the letter
  // case differs.
  if (!users_.contains(key)) {
    users_[key] = User{.id = "usr_" + random_hex(8),
                       .tenant_id = "tnt_local",
                       .email = target,
                       .phone = "",
                       .status = "active"};
  }
  return issue(key, f->at("device_label"));
}

// The caller must hold the mutex, which is not recursive and so is not taken here, and user_key
// must already be in users_, or at() throws.
Reply IdentityService::issue(const std::string& user_key, std::string device_label) {
  SystemTime now = clock_();
  Session s{.access = "at_" + random_hex(24),
            .refresh = "rt_" + random_hex(32),
            .access_expires_at = now + config_.access_ttl,
            .refresh_expires_at = now + config_.refresh_ttl,
            .device_label = std::move(device_label),
            .user_key = user_key};
  Tokens t{.access = s.access,
           .refresh = s.refresh,
           .access_expires_at = s.access_expires_at,
           .refresh_expires_at = s.refresh_expires_at,
           .client_id = std::string(auth_settings::kClientId),
           .user = users_.at(user_key)};
  // Comes after the tokens are copied out of s. The map key is copied from s.refresh before the
  // assignment moves the session's strings away.
  sessions_[s.refresh] = std::move(s);
  auto text = write_tokens(t);
  if (!text) return {500, envelope("internal", "服务内部错误")};
  return {200, std::move(*text)};
}

Reply IdentityService::refresh(std::string_view body) {
  auto f = fields(body, {"refresh"});
  if (!f) return bad_request();
  // Held through issue(), so of two simultaneous requests with one token, the second finds no
  // session and gets 401.
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(f->at("refresh"));
  if (it == sessions_.end() || clock_() >= it->second.refresh_expires_at) {
    if (it != sessions_.end()) sessions_.erase(it);
    return {401, envelope("invalid_refresh", "登录已失效，请重新登录")};
  }
  // Rotation: the old refresh token is spent.
  Session old = std::move(it->second);
  // The session was moved out first because erasing invalidates the iterator. The new session's
  // refresh lifetime counts from now, not from the first login.
  sessions_.erase(it);
  return issue(old.user_key, std::move(old.device_label));
}

Reply IdentityService::logout(std::string_view body) {
  auto f = fields(body, {"refresh"});
  if (!f) return bad_request();
  std::lock_guard lock(mutex_);
  // Erasing an unknown token does nothing, so repeating a logout also answers 204.
  sessions_.erase(f->at("refresh"));
  return {204, ""};
}

}  // namespace merxel::identity_dev
