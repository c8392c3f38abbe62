#include "proxy/account_proxies.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "store/sqlite_store.hpp"

namespace merxel {

struct AccountProxies::Slot {
  // One change at a time, so the keychain and the store never tell two different stories; a
  // resolve waits for a change under way, so it never remembers the password it replaced.
  Mutex changing;
  Mutex mutex;
  std::condition_variable_any settled;
  // Bumped by every change: a keychain read begun before it brings back nothing to keep.
  std::uint64_t generation MX_GUARDED_BY(mutex) = 1;
  // The generation a keychain read is out for; 0: none.
  std::uint64_t reading_for MX_GUARDED_BY(mutex) = 0;
  // Read back once: each health round and browser start resolves the proxy, and a locked
  // keychain would ask the person for its password at every read.
  std::optional<std::string> recalled MX_GUARDED_BY(mutex);
  // The last read's failure, with when a caller first saw it; none stamped yet when the read
  // ended after its callers stopped waiting.
  std::optional<AppError> failure MX_GUARDED_BY(mutex);
  std::optional<std::chrono::steady_clock::time_point> failed_at MX_GUARDED_BY(mutex);

  void reset() MX_REQUIRES(mutex) {
    ++generation;
    recalled.reset();
    failure.reset();
    failed_at.reset();
  }
};

namespace {

ProxySettings settings_of(const StoredProxy& p, std::optional<std::string> password) {
  return {.scheme = p.scheme,
          .host = p.host,
          .port = p.port,
          .username = p.username,
          .password = std::move(password)};
}

AppError keychain_silent() {
  return AppError::proxy(error_code::kProxyNoSecretStore,
                         "钥匙串没有交出代理密码（可能在等待解锁），解锁后再试一次");
}

}  // namespace

std::shared_ptr<AccountProxies::Slot> AccountProxies::slot(std::int64_t account_id) {
  MutexLock lock(slots_mutex_);
  auto& slot = slots_[account_id];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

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
    MERXEL_TRY(settings, make_proxy(change->fields));
  }
  const auto s = slot(account_id);
  MutexLock lock(s->changing);
  {
    MutexLock state(s->mutex);
    s->reset();
  }
  MERXEL_TRY(const Account before, read(account_id));
  if (!settings) {
    // The keychain item goes first: a store that no longer names it could not find it again.
    MERXEL_CHECK(passwords_->forget(account_id));
    return write(account_id, std::nullopt);
  }
  StoredProxy next{.scheme = settings->scheme,
                   .host = settings->host,
                   .port = settings->port,
                   .username = settings->username};
  const bool socks5 = settings->scheme == ProxyScheme::Socks5;
  if (change->password == PasswordChange::Replace && settings->password) {
    MERXEL_CHECK(passwords_->keep(account_id, *settings->password, next));
  } else if (change->password == PasswordChange::Keep && !socks5 && before.proxy) {
    next.password = before.proxy->password;
    next.sealed_password = before.proxy->sealed_password;
  }
  if (next.password == PasswordPlace::None && before.proxy &&
      before.proxy->password != PasswordPlace::None) {
    MERXEL_CHECK(passwords_->forget(account_id));
  }
  return write(account_id, next);
}

Result<std::optional<std::string>> AccountProxies::recall(std::int64_t account_id,
                                                          const std::shared_ptr<Slot>& s,
                                                          const StoredProxy& proxy, Asker asker) {
  // Only the keychain can keep a caller waiting; the other places answer at once.
  if (proxy.password != PasswordPlace::Keychain) return passwords_->recall(account_id, proxy);
  MutexLock lock(s->mutex);
  if (s->recalled) return *s->recalled;
  if (s->failure && !s->failed_at) s->failed_at = now_();
  if (s->failure && asker == Asker::Round && now_() - *s->failed_at < kFailureKept) {
    return fail(*s->failure);
  }
  const std::uint64_t generation = s->generation;
  if (s->reading_for != generation) {
    // On a thread of its own: a keychain that never answers holds it for the secret store's
    // whole bound, and no thread that other accounts' starts and checks need.
    try {
      std::thread([passwords = passwords_, s, account_id, proxy, generation] {
        auto read = passwords->recall(account_id, proxy);
        MutexLock lock(s->mutex);
        if (s->reading_for == generation) s->reading_for = 0;
        if (s->generation == generation) {
          if (read && *read) {
            s->recalled = std::move(**read);
            s->failure.reset();
          } else {
            s->failure = read ? keychain_silent() : read.error();
          }
          s->failed_at.reset();
        }
        s->settled.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return fail(AppError::proxy(error_code::kProxyNoSecretStore,
                                  std::string("无法读取钥匙串: ") + e.what()));
    }
    s->reading_for = generation;
  }
  const auto until = std::chrono::steady_clock::now() + kKeychainWait;
  while (s->reading_for == generation) {
    if (s->settled.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  if (s->recalled) return *s->recalled;
  if (s->reading_for == generation) {
    // Still out: told now, and kept as the answer of the rounds until the read ends.
    s->failure = keychain_silent();
  }
  s->failed_at = now_();
  return fail(s->failure.value_or(keychain_silent()));
}

Result<std::optional<ProxySettings>> AccountProxies::resolve(std::int64_t account_id, Asker asker) {
  // Without a password there is nothing to wait for, nor any lock to take.
  MERXEL_TRY(const Account seen, read(account_id));
  if (!seen.proxy) return std::optional<ProxySettings>();
  if (seen.proxy->password == PasswordPlace::None) {
    return std::optional<ProxySettings>(settings_of(*seen.proxy, std::nullopt));
  }
  const auto s = slot(account_id);
  MutexLock lock(s->changing);
  // Read again now that no change of this account is under way.
  MERXEL_TRY(const Account account, read(account_id));
  if (!account.proxy) return std::optional<ProxySettings>();
  StoredProxy stored = *account.proxy;
  MERXEL_TRY(const bool resealed, passwords_->reseal(account_id, stored));
  if (resealed) MERXEL_CHECK(write(account_id, stored));
  MERXEL_TRY(auto password, recall(account_id, s, stored, asker));
  return std::optional<ProxySettings>(settings_of(stored, std::move(password)));
}

Status AccountProxies::forget(std::int64_t account_id) {
  const auto s = slot(account_id);
  MutexLock lock(s->changing);
  {
    MutexLock state(s->mutex);
    s->reset();
  }
  return passwords_->forget(account_id);
}

}  // namespace merxel
