#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace merxel {

// One item of the user's secret store (the keychain), addressed by service and account.
// Every failure is the secret store's own description. The calls block.
struct SecretItem {
  std::string service;
  std::string account;
};

// Reaches the secret store; fails when there is none to talk to.
std::expected<void, std::string> secret_store_connect();
// The item's secret, or nothing when there is no such item.
std::expected<std::optional<std::string>, std::string> secret_read(const SecretItem& item);
// Whether the item exists, asked without unlocking anything: a locked keychain answers too,
// and never asks the person for its password. Bounded by a few seconds.
std::expected<bool, std::string> secret_exists(const SecretItem& item);
// Creates the item or replaces its secret.
std::expected<void, std::string> secret_write(const SecretItem& item, std::string_view secret);
// Removes the item; false when there was none.
std::expected<bool, std::string> secret_delete(const SecretItem& item);

}  // namespace merxel
