#pragma once

#include <optional>

#include "auth/token_store.hpp"

namespace merxel::test {

// An in-memory keychain that can be told to refuse each operation, for the combination rules
// of the hybrid store (a real keychain cannot be made to fail on cue).
class FakeKeychain : public TokenStore {
 public:
  std::optional<Tokens> item;
  std::optional<AppError> load_error, save_error, clear_error;
  int loads = 0, saves = 0, clears = 0;

  Result<std::optional<Tokens>> load() override {
    ++loads;
    if (load_error) return fail(*load_error);
    return item;
  }
  Status save(const Tokens& tokens) override {
    ++saves;
    if (save_error) return fail(*save_error);
    item = tokens;
    return {};
  }
  Status clear() override {
    ++clears;
    if (clear_error) return fail(*clear_error);
    item.reset();
    return {};
  }
};

}  // namespace merxel::test
