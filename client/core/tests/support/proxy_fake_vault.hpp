#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/proxy_passwords.hpp"

namespace merxel::test {

// The keychain's items in memory; it refuses everything when told to.
struct FakeVault {
  std::map<std::string, std::string> items;
  bool refuse = false;
  int removals = 0;
  int reads = 0;

  SecretBackend backend() {
    return {
        .write = [this](const SecretItem& item,
                        std::string_view secret) -> std::expected<void, std::string> {
          if (refuse) return std::unexpected("locked");
          items[item.service + "/" + item.account] = std::string(secret);
          return {};
        },
        .read = [this](const SecretItem& item)
            -> std::expected<std::optional<std::string>, std::string> {
          ++reads;
          if (refuse) return std::unexpected("locked");
          auto it = items.find(item.service + "/" + item.account);
          if (it == items.end()) return std::optional<std::string>();
          return std::optional<std::string>(it->second);
        },
        .remove = [this](const SecretItem& item) -> std::expected<bool, std::string> {
          ++removals;
          if (refuse) return std::unexpected("locked");
          return items.erase(item.service + "/" + item.account) > 0;
        },
    };
  }
};

}  // namespace merxel::test
