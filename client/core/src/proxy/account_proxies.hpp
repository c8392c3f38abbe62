#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/account.hpp"
#include "account/proxy.hpp"
#include "common/app_error.hpp"
#include "common/guarded.hpp"
#include "common/poison.hpp"
#include "proxy/proxy_passwords.hpp"

namespace merxel {

class SqliteStore;

// What becomes of a stored password when the proxy is set again.
enum class PasswordChange { Keep, Replace, Remove };

struct ProxyChange {
  ProxyInput fields;
  // `Replace` takes `fields.password`; `Keep` leaves the stored one (dropped for a `socks5` proxy,
  // which cannot use it).
  PasswordChange password = PasswordChange::Keep;
};

// Who asks for a proxy: the person acting on the account (a start, a check, a change), or a
// round of the health checks, which never makes a failed keychain ask again.
enum class Asker { Person, Round };

// The owner of the accounts' exit proxies: the fields in the store, the password with its
// keeper. Blocking calls; run them off the runtime's threads.
class AccountProxies {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a failed keychain read is remembered before a round asks again.
  static constexpr std::chrono::seconds kFailureKept{60};
  // How long a caller waits for the keychain; the read goes on without it (a locked keychain may
  // be asking the person), and what it brings back is kept for the next caller.
  static constexpr std::chrono::seconds kKeychainWait{2};

  AccountProxies(Poisonable<SqliteStore>& store, ProxyPasswords passwords,
                 SteadyClock now = std::chrono::steady_clock::now)
      : store_(store),
        passwords_(std::make_shared<const ProxyPasswords>(std::move(passwords))),
        now_(std::move(now)) {}

  // Sets the account's proxy, or removes it (and its password) with none. Bad input fails with
  // its proxy error and nothing is stored. The account as it is now stored.
  Result<Account> set(std::int64_t account_id, const std::optional<ProxyChange>& change);
  // The account's proxy with its password, ready for a browser or a check; none without one.
  // Waits for nothing when the account has no password to read, and for the keychain at most
  // kKeychainWait.
  Result<std::optional<ProxySettings>> resolve(std::int64_t account_id,
                                               Asker asker = Asker::Person);
  // Forgets the password of an account that is going away.
  Status forget(std::int64_t account_id);

  // One account's password as it was last read, and its lock.
  struct Slot;

 private:
  Result<Account> read(std::int64_t account_id);
  Result<Account> write(std::int64_t account_id, const std::optional<StoredProxy>& proxy);
  std::shared_ptr<Slot> slot(std::int64_t account_id);
  Result<std::optional<std::string>> recall(std::int64_t account_id,
                                            const std::shared_ptr<Slot>& slot,
                                            const StoredProxy& proxy, Asker asker);

  Poisonable<SqliteStore>& store_;
  // Shared with the keychain reads, which may outlive a caller that stopped waiting.
  std::shared_ptr<const ProxyPasswords> passwords_;
  SteadyClock now_;
  Mutex slots_mutex_;
  std::map<std::int64_t, std::shared_ptr<Slot>> slots_ MX_GUARDED_BY(slots_mutex_);
};

}  // namespace merxel
