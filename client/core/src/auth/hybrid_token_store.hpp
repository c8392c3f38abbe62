#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "auth/file_token_store.hpp"
#include "auth/token_store.hpp"

namespace merxel {

// The store the running system uses: the token file is primary and the keychain item a
// second copy. Loading falls back to the keychain when the file yields nothing or fails;
// saving fails only when the file cannot be written; clearing reports only the file's failure.
// A machine without an identifier (containers, minimal images) cannot key the file: there the
// session is kept in the keychain alone, and saving fails only when the keychain refuses.
//
// A sign-out the keychain refused to forget must still hold at the next start: clearing then
// leaves a "signed out" marker beside the token file, and while it is there the keychain copy
// is ignored. The next save that reaches the keychain removes it.
class HybridTokenStore : public TokenStore {
 public:
  // The token file at `path` and the application's keychain item. Touches neither.
  explicit HybridTokenStore(std::filesystem::path path);
  HybridTokenStore(FileTokenStore file, std::shared_ptr<TokenStore> keychain)
      : file_(std::move(file)), keychain_(std::move(keychain)) {}

  Result<std::optional<Tokens>> load() override;
  Status save(const Tokens& tokens) override;
  Status clear() override;

  // The marker's place: "signed-out" beside the token file.
  std::filesystem::path signed_out_marker() const;

 private:
  Status save_to_keychain_alone(const Tokens& tokens);

  FileTokenStore file_;
  std::shared_ptr<TokenStore> keychain_;
  std::atomic<bool> warned_no_machine_id_{false};
};

}  // namespace merxel
