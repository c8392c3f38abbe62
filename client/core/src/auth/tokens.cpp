/*
 * Converts Tokens to and from their JSON record and extracts the message from an error envelope.
 * Both readers parse through parse_json_unique_keys under the same limits, wrap the result in
 * JsonFields and stop at the first member that fails. Keys they do not ask for are ignored.
 */
#include "auth/tokens.hpp"

#include <nlohmann/json.hpp>

#include "auth/instant.hpp"
#include "auth/strict_json.hpp"

namespace merxel {

namespace {

// Answers of the service and the stored record are small; anything larger is not ours.
constexpr JsonLimits kRecordLimits{.max_bytes = 256 * 1024, .max_depth = 32};

// parse_rfc3339 does not know which member its text came from, so the key is appended to its
// message here while the error code stays the same.
Result<SystemTime> instant(const JsonFields& fields, std::string_view key) {
  MERXEL_TRY(std::string text, fields.text(key));
  auto t = parse_rfc3339(text);
  if (!t) {
    return fail(
        AppError::plain(t.error().code(), t.error().message() + " at `" + std::string(key) + "`"));
  }
  return *t;
}

Result<User> read_user(const JsonFields& f) {
  User u;
  MERXEL_TRY(u.id, f.text("id"));
  // Pairs each key with the member it fills; a missing key leaves "" there, so absent and empty
  // look alike afterwards.
  std::pair<std::string_view, std::string*> optional[] = {
      {"tenant_id", &u.tenant_id}, {"email", &u.email}, {"phone", &u.phone}, {"status", &u.status}};
  for (auto& [key, field] : optional) {
    MERXEL_TRY(*field, f.text_or_empty(key));
  }
  return u;
}

}  // namespace

bool Tokens::access_needs_refresh(SystemTime now) const {
  // With an expiry of 12:01:00 the answer becomes yes at 12:00:00 exactly, and it stays yes after
  // the token has expired.
  return now + std::chrono::seconds(60) >= access_expires_at;
}

Result<Tokens> read_tokens(std::string_view json_text) {
  MERXEL_TRY(auto value, parse_json_unique_keys(json_text, kRecordLimits));
  // f, and user_fields below, point into value, so value has to stay alive and unchanged until the
  // last member has been copied out.
  MERXEL_TRY(auto f, JsonFields::of(value));

  Tokens t;
  std::pair<std::string_view, std::string*> texts[] = {
      {"access", &t.access}, {"refresh", &t.refresh}, {"client_id", &t.client_id}};
  for (auto& [key, field] : texts) {
    MERXEL_TRY(*field, f.text(key));
  }
  MERXEL_TRY(t.access_expires_at, instant(f, "access_expires_at"));
  MERXEL_TRY(t.refresh_expires_at, instant(f, "refresh_expires_at"));
  MERXEL_TRY(auto user_fields, f.object("user"));
  MERXEL_TRY(t.user, read_user(user_fields));
  return t;
}

Result<std::string> write_tokens(const Tokens& t) {
  // ordered_json keeps the keys in the order given here; the plain json type would sort them by
  // name.
  nlohmann::ordered_json user{{"id", t.user.id},
                              {"tenant_id", t.user.tenant_id},
                              {"email", t.user.email},
                              {"phone", t.user.phone},
                              {"status", t.user.status}};
  nlohmann::ordered_json record{{"access", t.access},
                                {"refresh", t.refresh},
                                {"access_expires_at", format_rfc3339(t.access_expires_at)},
                                {"refresh_expires_at", format_rfc3339(t.refresh_expires_at)},
                                {"client_id", t.client_id},
                                {"user", std::move(user)}};
  try {
    // Strict: a text that is not UTF-8 fails here rather than being stored altered.
    return record.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::plain(error_code::kAuthBadRecord, e.what()));
  }
}

Result<std::string> read_error_message(std::string_view json_text) {
  MERXEL_TRY(auto value, parse_json_unique_keys(json_text, kRecordLimits));
  MERXEL_TRY(auto f, JsonFields::of(value));
  MERXEL_TRY(auto detail, f.object("error"));
  // The code is checked but not returned: a body lacking it, or holding a non-string there, is not
  // accepted as an envelope.
  MERXEL_CHECK(detail.text("code"));
  return detail.text("message");
}

}  // namespace merxel
