#pragma once

#include <optional>

#include "auth/tokens.hpp"
#include "common/app_error.hpp"

namespace merxel {

// Where a signed-in session's tokens survive a restart. Plain blocking calls; every error is of
// the platform-authentication kind.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored tokens, or nothing when none are stored.
  virtual Result<std::optional<Tokens>> load() = 0;
  // Stores `tokens`, replacing what was stored.
  virtual Status save(const Tokens& tokens) = 0;
  // Removes stored tokens; removing what is not there succeeds.
  virtual Status clear() = 0;
};

}  // namespace merxel
