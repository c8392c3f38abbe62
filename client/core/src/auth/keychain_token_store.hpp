#pragma once

#include <string>

#include "auth/settings.hpp"
#include "auth/token_store.hpp"
#include "os/secret_store.hpp"

namespace merxel {

// The tokens as one keychain item (service, account) whose secret is their compact JSON.
class KeychainTokenStore : public TokenStore {
 public:
  explicit KeychainTokenStore(std::string service = std::string(auth_settings::kKeychainService),
                              std::string account = std::string(auth_settings::kKeychainAccount))
      : item_{std::move(service), std::move(account)} {}

  Result<std::optional<Tokens>> load() override;
  Status save(const Tokens& tokens) override;
  Status clear() override;

  // The item, once the keychain can be reached; the failure is the keychain's own description.
  Result<SecretItem> entry() const;

 private:
  SecretItem item_;
};

}  // namespace merxel
