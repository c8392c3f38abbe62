#pragma once

#include <string>
#include <string_view>

#include "common/app_error.hpp"
#include "common/local_time.hpp"

namespace merxel {

struct User {
  std::string id;
  std::string tenant_id;
  std::string email;
  std::string phone;
  std::string status;

  friend bool operator==(const User&, const User&) = default;
};

// The result of a sign-in or a refresh: what the token stores persist and the session runtime
// caches. Instants are UTC with nanosecond precision.
struct Tokens {
  std::string access;
  std::string refresh;
  SystemTime access_expires_at;
  SystemTime refresh_expires_at;
  std::string client_id;
  User user;

  // Yes when the access token expires within 60 seconds of `now` (at or before now + 60 s).
  bool access_needs_refresh(SystemTime now) const;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// Reads the JSON form of `Tokens` (all six keys required; in "user" only "id"). Fails with the
// reader's description: malformed text, a missing key, a wrong type (null included), a key
// named twice, an instant that is not RFC 3339.
Result<Tokens> read_tokens(std::string_view json_text);

// Compact JSON, keys in declaration order, instants in UTC with "Z". Fails with the writer's
// description (`auth.bad_record`) when a text is not valid UTF-8.
Result<std::string> write_tokens(const Tokens& tokens);

// The "message" of an error envelope {"error":{"code","message"}}; fails when the text is not
// one ("error", "code" and "message" all required).
Result<std::string> read_error_message(std::string_view json_text);

}  // namespace merxel
