#pragma once

#include <filesystem>
#include <memory>

#include "auth/file_token_store.hpp"
#include "auth/token_store.hpp"

namespace merxel {

// The store the running system uses: the token file is primary and the keychain item a
// second copy. Loading falls back to the keychain when the file yields nothing or fails;
// saving fails only when the file cannot be written; clearing reports only the file's failure.
class HybridTokenStore : public TokenStore {
 public:
  // The token file at `path` and the application's keychain item. Touches neither.
  explicit HybridTokenStore(std::filesystem::path path);
  HybridTokenStore(FileTokenStore file, std::shared_ptr<TokenStore> keychain)
      : file_(std::move(file)), keychain_(std::move(keychain)) {}

  Result<std::optional<Tokens>> load() override;
  Status save(const Tokens& tokens) override;
  Status clear() override;

 private:
  FileTokenStore file_;
  std::shared_ptr<TokenStore> keychain_;
};

}  // namespace merxel
