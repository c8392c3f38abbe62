/*
 * Sets, resolves and forgets the accounts' proxies, keeping the store's fields and the password's
 * place in step. set, resolve and forget run one at a time under changing_, while read and write
 * lock the store only for their own calls, so it is not held during a keychain call. Passwords
 * read back are remembered in recalled_ until the next set or forget of that account.
 */
#include "proxy/account_proxies.hpp"

#include "store/sqlite_store.hpp"

namespace merxel {

Result<Account> AccountProxies::read(std::int64_t account_id) {
  MERXEL_TRY(auto store, store_.lock());
  return store->get_account(account_id);
}

Result<Account> AccountProxies::write(std::int64_t account_id,
                                      const std::optional<StoredProxy>& proxy) {
  MERXEL_TRY(auto store, store_.lock());
  MERXEL_CHECK(store->set_account_proxy(account_id, proxy));
  return store->get_account(account_id);
}

Result<Account> AccountProxies::set(std::int64_t account_id,
                                    const std::optional<ProxyChange>& change) {
  std::optional<ProxySettings> settings;
  if (change) {
    // Checked before the lock and before recalled_ is touched, so bad input changes nothing.
    MERXEL_TRY(settings, make_proxy(change->fields));
  }
  MutexLock lock(changing_);
  // Dropped before anything can fail: a set that stops halfway then makes the next resolve read
  // the password again.
  recalled_.erase(account_id);
  MERXEL_TRY(const Account before, read(account_id));
  if (!settings) {
    // The keychain item goes first: a store that no longer names it could not find it again.
    MERXEL_CHECK(passwords_.forget(account_id));
    return write(account_id, std::nullopt);
  }
  StoredProxy next{.scheme = settings->scheme,
                   .host = settings->host,
                   .port = settings->port,
                   .username = settings->username};
  const bool socks5 = settings->scheme == ProxyScheme::Socks5;
  // Replace without a password matches neither branch and so ends like Remove.
  if (change->password == PasswordChange::Replace && settings->password) {
    // keep records in next where the password went, so it must run before next is written.
    MERXEL_CHECK(passwords_.keep(account_id, *settings->password, next));
  } else if (change->password == PasswordChange::Keep && !socks5 && before.proxy) {
    // Only the place and the sealed text are carried over; a keychain item is named by account and
    // stays where it is.
    next.password = before.proxy->password;
    next.sealed_password = before.proxy->sealed_password;
  }
  if (next.password == PasswordPlace::None && before.proxy &&
      before.proxy->password != PasswordPlace::None) {
    // A failure here returns before the write, so the store still names the old password.
    MERXEL_CHECK(passwords_.forget(account_id));
  }
  return write(account_id, next);
}

Result<std::optional<ProxySettings>> AccountProxies::resolve(std::int64_t account_id) {
  MutexLock lock(changing_);
  MERXEL_TRY(const Account account, read(account_id));
  if (!account.proxy) return std::optional<ProxySettings>();
  const StoredProxy& p = *account.proxy;
  std::optional<std::string> password;
  if (auto it = recalled_.find(account_id); it != recalled_.end()) password = it->second;
  if (!password && p.password != PasswordPlace::None) {
    MERXEL_TRY(password, passwords_.recall(account_id, p));
    // Only a password really read is remembered; after a failed recall the next resolve asks
    // again.
    if (password) recalled_.insert_or_assign(account_id, *password);
  }
  return std::optional<ProxySettings>(ProxySettings{.scheme = p.scheme,
                                                    .host = p.host,
                                                    .port = p.port,
                                                    .username = p.username,
                                                    .password = std::move(password)});
}

Status AccountProxies::forget(std::int64_t account_id) {
  MutexLock lock(changing_);
  recalled_.erase(account_id);
  return passwords_.forget(account_id);
}

}  // namespace merxel
