#include "auth/hybrid_token_store.hpp"

#include "auth/keychain_token_store.hpp"

namespace merxel {

HybridTokenStore::HybridTokenStore(std::filesystem::path path)
    : file_(std::move(path)), keychain_(std::make_shared<KeychainTokenStore>()) {}

Result<std::optional<Tokens>> HybridTokenStore::load() {
  if (auto from_file = file_.load(); from_file && *from_file) return from_file;
  return keychain_->load();
}

Status HybridTokenStore::save(const Tokens& tokens) {
  if (auto saved = file_.save(tokens); !saved) return saved;
  // The keychain copy is a convenience; a refusal there does not fail the save.
  (void)keychain_->save(tokens);
  return {};
}

Status HybridTokenStore::clear() {
  (void)keychain_->clear();
  return file_.clear();
}

}  // namespace merxel
