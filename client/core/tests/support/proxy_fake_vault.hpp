/*
 * Backs the proxy passwords' SecretBackend with a map, so tests run without a system keychain. The
 * three callbacks share that map, whose keys join service and account as "service/account". They
 * hold the object's address, so it must stay where it is for as long as a backend made from it is
 * in use.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_error.hpp"
#include "proxy/proxy_passwords.hpp"

namespace merxel::test {

// The keychain's items in memory; it refuses everything when told to.
struct FakeVault {
  std::map<std::string, std::string> items;
  bool refuse = false;
  int removals = 0;
  int reads = 0;

  static std::unexpected<AppError> locked() {
    return fail(AppError::plain(error_code::kKeychainUnavailable, "locked"));
  }

  SecretBackend backend() {
    return {
        .write = [this](const SecretItem& item, std::string_view secret) -> Status {
          if (refuse) return locked();
          items[item.service + "/" + item.account] = std::string(secret);
          return {};
        },
        .read = [this](const SecretItem& item) -> Result<std::optional<std::string>> {
          // Counted before the refusal check, so a refused read adds to the count too.
          ++reads;
          if (refuse) return locked();
          auto it = items.find(item.service + "/" + item.account);
          // A missing item is a success with an empty optional; an error means the vault refused.
          if (it == items.end()) return std::optional<std::string>();
          return std::optional<std::string>(it->second);
        },
        .remove = [this](const SecretItem& item) -> Result<bool> {
          ++removals;
          if (refuse) return locked();
          return items.erase(item.service + "/" + item.account) > 0;
        },
    };
  }
};

}  // namespace merxel::test
