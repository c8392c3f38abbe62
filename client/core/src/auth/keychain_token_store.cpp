/*
 * Keeps the tokens in the system keychain as one JSON secret. Each operation gets the item from
 * entry(), which connects first, and reports a failure as a platform-authentication error naming
 * the step that failed.
 */
#include "auth/keychain_token_store.hpp"

namespace merxel {

Result<SecretItem> KeychainTokenStore::entry() const {
  if (auto connected = secret_store_connect(); !connected) {
    return fail(AppError::platform_auth(connected.error()));
  }
  return item_;
}

Result<std::optional<Tokens>> KeychainTokenStore::load() {
  MERXEL_TRY(auto item, entry());
  auto secret = secret_read(item);
  if (!secret) return fail(AppError::platform_auth("读取钥匙串失败: " + secret.error()));
  // A failed read was handled above; an empty inner value means that nothing is stored, which is
  // not an error.
  if (!*secret) return std::optional<Tokens>();
  auto tokens = read_tokens(**secret);
  if (!tokens)
    return fail(AppError::platform_auth("钥匙串令牌格式不对: " + tokens.error().message()));
  return std::optional<Tokens>(std::move(*tokens));
}

Status KeychainTokenStore::save(const Tokens& tokens) {
  // Serialising comes before any keychain access, so a record that cannot be written leaves the
  // stored one untouched.
  auto json = write_tokens(tokens);
  if (!json) return fail(AppError::platform_auth("令牌序列化失败: " + json.error().message()));
  MERXEL_TRY(auto item, entry());
  if (auto written = secret_write(item, *json); !written) {
    return fail(AppError::platform_auth("写入钥匙串失败: " + written.error()));
  }
  return {};
}

Status KeychainTokenStore::clear() {
  MERXEL_TRY(auto item, entry());
  if (auto removed = secret_delete(item); !removed) {
    return fail(AppError::platform_auth("清除钥匙串失败: " + removed.error()));
  }
  return {};
}

}  // namespace merxel
