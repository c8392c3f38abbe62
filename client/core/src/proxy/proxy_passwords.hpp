#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/proxy.hpp"
#include "auth/file_token_store.hpp"
#include "common/app_error.hpp"
#include "os/secret_store.hpp"

namespace merxel {

// The keychain as the proxy passwords reach it; tests put one that refuses in its place.
struct SecretBackend {
  std::function<Status(const SecretItem&, std::string_view)> write;
  std::function<Result<std::optional<std::string>>(const SecretItem&)> read;
  std::function<Result<bool>(const SecretItem&)> remove;

  // The user's secret store, reached afresh on every call.
  static SecretBackend system();
};

// Where the accounts' proxy passwords live: one keychain item per account, or, when the
// keychain refuses, the password sealed under the machine key (the session tokens' key) for the
// store to keep beside the proxy, bound to its account. Blocking calls.
class ProxyPasswords {
 public:
  explicit ProxyPasswords(SecretBackend keychain = SecretBackend::system(),
                          MachineIdSource machine_id = {});

  // Keeps `password` for the account and records in `proxy` where it went. Fails when neither
  // the keychain nor the machine key can hold it.
  Status keep(std::int64_t account_id, std::string_view password, StoredProxy& proxy) const;
  // The password `proxy` says is kept; none when it has none.
  Result<std::optional<std::string>> recall(std::int64_t account_id,
                                            const StoredProxy& proxy) const;
  // A copy sealed before copies were bound to their account is opened the old way and sealed
  // again, bound, into `proxy`: true when that happened and the store is to keep the new copy.
  Result<bool> reseal(std::int64_t account_id, StoredProxy& proxy) const;
  // Removes the account's keychain item; one that is not there is fine.
  Status forget(std::int64_t account_id) const;

 private:
  SecretItem item(std::int64_t account_id) const;

  SecretBackend keychain_;
  FileTokenStore machine_key_;
};

}  // namespace merxel
