/*
 * Keeps, recalls and removes the proxy password of an account, in the user's keychain where
 * possible and otherwise as a sealed copy inside the StoredProxy. keep() decides the place and
 * records it in the proxy; recall() goes by that record and does not try the other place. The
 * methods here change only the StoredProxy passed in, so after keep(), or a reseal() that gives
 * true, the caller has to write it to the store.
 */
#include "proxy/proxy_passwords.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <type_traits>

#include "auth/settings.hpp"
#include "common/secure_random.hpp"

namespace merxel {

namespace {

// Connects before the call and turns both kinds of failure into kKeychainUnavailable, so callers
// see one error code. The value type is taken from what the call returns; a void one needs its own
// branch, as there is no value to move out.
template <typename Call>
auto with_secret_store(Call call) {
  using Value = typename decltype(call())::value_type;
  auto refused = [](const std::string& m) {
    return AppError::plain(error_code::kKeychainUnavailable, m);
  };
  if (auto c = secret_store_connect(); !c) return Result<Value>(fail(refused(c.error())));
  auto r = call();
  if (!r) return Result<Value>(fail(refused(r.error())));
  if constexpr (std::is_void_v<Value>) {
    return Result<Value>();
  } else {
    return Result<Value>(std::move(*r));
  }
}

}  // namespace

SecretBackend SecretBackend::system() {
  return {
      .write =
          [](const SecretItem& item, std::string_view secret) {
            return with_secret_store([&] { return secret_write(item, secret); });
          },
      .read =
          [](const SecretItem& item) {
            return with_secret_store([&] { return secret_read(item); });
          },
      .remove =
          [](const SecretItem& item) {
            return with_secret_store([&] { return secret_delete(item); });
          },
  };
}

// Only the cipher of the token store is used: the proxy passwords share its machine key but
// never its file.
ProxyPasswords::ProxyPasswords(SecretBackend keychain, MachineIdSource machine_id)
    : keychain_(std::move(keychain)), machine_key_({}, std::move(machine_id)) {}

// The account id is part of the item name: account 7 uses "proxy-7". Changing this form would
// leave the items already in the keychain out of reach.
SecretItem ProxyPasswords::item(std::int64_t account_id) const {
  return {std::string(auth_settings::kKeychainService), "proxy-" + std::to_string(account_id)};
}

namespace {

// What a sealed copy is bound to: moved to another account's row, it does not open.
std::string bound_to(std::int64_t account_id) {
  return "proxy password of account " + std::to_string(account_id);
}

// Draws a new nonce for each seal and binds the result to the account through bound_to(). The
// random source reports failure by throwing, which is turned into an error here so that callers
// deal only with Result.
Result<std::string> seal_for(const TokenCipher& cipher, std::int64_t account_id,
                             std::string_view password) {
  std::string nonce;
  try {
    nonce = random_bytes(TokenCipher::kNonceSize);
  } catch (const std::exception& e) {
    return fail(
        AppError::proxy(error_code::kProxyNoSecretStore, std::string("取随机数失败: ") + e.what()));
  }
  auto sealed = cipher.seal(nonce, password, bound_to(account_id));
  if (!sealed) return fail(AppError::proxy(error_code::kProxyNoSecretStore, "代理密码加密失败"));
  return std::move(*sealed);
}

}  // namespace

// Tries the keychain first and seals under the machine key only when the write is refused. `proxy`
// is changed only once the password has a place, so a failed call leaves it as it was.
Status ProxyPasswords::keep(std::int64_t account_id, std::string_view password,
                            StoredProxy& proxy) const {
  auto in_keychain = keychain_.write(item(account_id), password);
  if (in_keychain) {
    proxy.password = PasswordPlace::Keychain;
    // A sealed copy from an earlier refusal would otherwise stay beside the newer keychain
    // password.
    proxy.sealed_password.clear();
    return {};
  }
  auto cipher = machine_key_.cipher();
  if (!cipher) {
    return fail(AppError::proxy(error_code::kProxyNoSecretStore,
                                "钥匙串不可用 (" + in_keychain.error().message() +
                                    ")，本机也没有设备标识，无法保存代理密码"));
  }
  MERXEL_TRY(std::string sealed, seal_for(*cipher, account_id, password));
  // The machine key is derived from what every user of the machine can read: the account shows
  // that its password is kept this weaker way.
  spdlog::warn("keychain refused the proxy password of account {} ({}); kept sealed in the store",
               account_id, in_keychain.error().message());
  proxy.password = PasswordPlace::Sealed;
  proxy.sealed_password = std::move(sealed);
  // An older password of this account may still be in the keychain; it must not outlive this one.
  (void)keychain_.remove(item(account_id));
  return {};
}

// False covers both a copy that needs no work and one that cannot be opened either way; for the
// latter, recall() reports the error when the password is wanted.
Result<bool> ProxyPasswords::reseal(std::int64_t account_id, StoredProxy& proxy) const {
  if (proxy.password != PasswordPlace::Sealed) return false;
  auto cipher = machine_key_.cipher();
  if (!cipher) return false;  // the recall tells why
  // Opening with the account's binding succeeds only for a copy that is already bound, so a second
  // run changes nothing.
  if (cipher->open(proxy.sealed_password, bound_to(account_id))) return false;
  auto plain = cipher->open(proxy.sealed_password);
  if (!plain) return false;
  MERXEL_TRY(proxy.sealed_password, seal_for(*cipher, account_id, *plain));
  // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
  // optimised away.
  OPENSSL_cleanse(plain->data(), plain->size());
  return true;
}

Result<std::optional<std::string>> ProxyPasswords::recall(std::int64_t account_id,
                                                          const StoredProxy& proxy) const {
  switch (proxy.password) {
    case PasswordPlace::None:
      return std::optional<std::string>();
    case PasswordPlace::Keychain: {
      auto secret = keychain_.read(item(account_id));
      if (!secret) {
        return fail(AppError::proxy(error_code::kProxyNoSecretStore,
                                    "读取钥匙串中的代理密码失败: " + secret.error().message()));
      }
      // The read worked but the item is not there, for instance because it was deleted in the
      // keychain. That is an error and not an empty result, since a none here would look like a
      // proxy without a password.
      if (!*secret) {
        return fail(AppError::proxy(error_code::kProxyNoSecretStore,
                                    "钥匙串中没有这个账号的代理密码，请重新填写"));
      }
      return *secret;
    }
    case PasswordPlace::Sealed: {
      auto cipher = machine_key_.cipher();
      if (!cipher)
        return fail(AppError::proxy(error_code::kProxyNoSecretStore, cipher.error().message()));
      auto plain = cipher->open(proxy.sealed_password, bound_to(account_id));
      if (!plain) {
        return fail(
            AppError::proxy(error_code::kProxyNoSecretStore, "代理密码解密失败，请重新填写"));
      }
      return std::optional<std::string>(std::move(*plain));
    }
  }
  return std::optional<std::string>();
}

Status ProxyPasswords::forget(std::int64_t account_id) const {
  if (auto removed = keychain_.remove(item(account_id)); !removed) {
    return fail(AppError::proxy(error_code::kProxyNoSecretStore,
                                "删除钥匙串中的代理密码失败: " + removed.error().message()));
  }
  return {};
}

}  // namespace merxel
