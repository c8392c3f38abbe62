#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "common/enum_names.hpp"

namespace merxel {

// What a look at the keychain item found. `Unknown`: the keychain did not answer in time
// (an unlock prompt can hold a call for minutes).
enum class KeychainLook { Present, Absent, Unreachable, Unknown };
constexpr auto names_of(KeychainLook) {
  return NameTable<KeychainLook, 4>{{{KeychainLook::Present, "present"},
                                     {KeychainLook::Absent, "absent"},
                                     {KeychainLook::Unreachable, "unreachable"},
                                     {KeychainLook::Unknown, "unknown"}}};
}

// Runs `look` on a thread of its own and waits for it at most `bound`. A look that is still
// running from an earlier call is not started again: the answer is `Unknown` until it ends.
KeychainLook bounded_keychain_look(const std::function<KeychainLook()>& look,
                                   std::chrono::milliseconds bound);

// Whether the application's keychain item (the keychain token store's) exists, asked without
// reading its secret or unlocking the keychain.
KeychainLook look_at_keychain_item();

}  // namespace merxel
