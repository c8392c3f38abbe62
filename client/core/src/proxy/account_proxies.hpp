#pragma once

#include <cstdint>
#include <map>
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

// The owner of the accounts' exit proxies: the fields in the store, the password with its
// keeper. Blocking calls; run them off the runtime's threads.
class AccountProxies {
 public:
  AccountProxies(Poisonable<SqliteStore>& store, ProxyPasswords passwords)
      : store_(store), passwords_(std::move(passwords)) {}

  // Sets the account's proxy, or removes it (and its password) with none. Bad input fails with
  // its proxy error and nothing is stored. The account as it is now stored.
  Result<Account> set(std::int64_t account_id, const std::optional<ProxyChange>& change);
  // The account's proxy with its password, ready for a browser or a check; none without one.
  Result<std::optional<ProxySettings>> resolve(std::int64_t account_id);
  // Forgets the password of an account that is going away.
  Status forget(std::int64_t account_id);

 private:
  Result<Account> read(std::int64_t account_id);
  Result<Account> write(std::int64_t account_id, const std::optional<StoredProxy>& proxy);

  Poisonable<SqliteStore>& store_;
  ProxyPasswords passwords_;
  // One change at a time, so the keychain and the store never tell two different stories; a
  // resolve waits for a change under way, so it never remembers the password it replaced.
  Mutex changing_;
  // Passwords read back once, by account: each health round and browser start resolves the
  // proxy, and a locked keychain would ask the person for its password at every read.
  std::map<std::int64_t, std::string> recalled_ MX_GUARDED_BY(changing_);
};

}  // namespace merxel
