#include "auth/tokens.hpp"

#include <nlohmann/json.hpp>

#include "auth/instant.hpp"
#include "auth/strict_json.hpp"

namespace merxel {

namespace {

// Answers of the service and the stored record are small; anything larger is not ours.
constexpr JsonLimits kRecordLimits{.max_bytes = 256 * 1024, .max_depth = 32};

std::expected<SystemTime, std::string> instant(const JsonFields& fields, std::string_view key) {
  auto text = fields.text(key);
  if (!text) return std::unexpected(text.error());
  auto t = parse_rfc3339(*text);
  if (!t) return std::unexpected(t.error() + " at `" + std::string(key) + "`");
  return *t;
}

std::expected<User, std::string> read_user(const JsonFields& f) {
  User u;
  auto id = f.text("id");
  if (!id) return std::unexpected(id.error());
  u.id = std::move(*id);
  std::pair<std::string_view, std::string*> optional[] = {
      {"tenant_id", &u.tenant_id}, {"email", &u.email}, {"phone", &u.phone}, {"status", &u.status}};
  for (auto& [key, field] : optional) {
    auto v = f.text_or_empty(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  return u;
}

}  // namespace

bool Tokens::access_needs_refresh(SystemTime now) const {
  return now + std::chrono::seconds(60) >= access_expires_at;
}

std::expected<Tokens, std::string> read_tokens(std::string_view json_text) {
  auto value = parse_json_unique_keys(json_text, kRecordLimits);
  if (!value) return std::unexpected(value.error());
  auto f = JsonFields::of(*value);
  if (!f) return std::unexpected(f.error());

  Tokens t;
  std::pair<std::string_view, std::string*> texts[] = {
      {"access", &t.access}, {"refresh", &t.refresh}, {"client_id", &t.client_id}};
  for (auto& [key, field] : texts) {
    auto v = f->text(key);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto access_at = instant(*f, "access_expires_at");
  if (!access_at) return std::unexpected(access_at.error());
  auto refresh_at = instant(*f, "refresh_expires_at");
  if (!refresh_at) return std::unexpected(refresh_at.error());
  t.access_expires_at = *access_at;
  t.refresh_expires_at = *refresh_at;

  auto user_fields = f->object("user");
  if (!user_fields) return std::unexpected(user_fields.error());
  auto user = read_user(*user_fields);
  if (!user) return std::unexpected(user.error());
  t.user = std::move(*user);
  return t;
}

std::expected<std::string, std::string> write_tokens(const Tokens& t) {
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
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> read_error_message(std::string_view json_text) {
  auto value = parse_json_unique_keys(json_text, kRecordLimits);
  if (!value) return std::unexpected(value.error());
  auto f = JsonFields::of(*value);
  if (!f) return std::unexpected(f.error());
  auto detail = f->object("error");
  if (!detail) return std::unexpected(detail.error());
  auto code = detail->text("code");
  if (!code) return std::unexpected(code.error());
  return detail->text("message");
}

}  // namespace merxel
