#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_store.hpp"

namespace merxel {

// AES-256-GCM keyed for this machine: SHA-256 of the fixed key label followed by the machine
// identifier. The key lives only as long as this object.
class TokenCipher {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  static TokenCipher for_machine(std::string_view machine_id);
  ~TokenCipher();
  TokenCipher(const TokenCipher&) = delete;
  TokenCipher(TokenCipher&& other) noexcept;

  // nonce ‖ ciphertext ‖ tag; nothing when the cipher fails. `bound_to` is authenticated with
  // it: the copy opens only where the same words are given.
  std::optional<std::string> seal(std::string_view nonce, std::string_view plaintext,
                                  std::string_view bound_to = {}) const;
  // The plaintext of nonce ‖ ciphertext ‖ tag; nothing when it does not authenticate (with
  // `bound_to`).
  std::optional<std::string> open(std::string_view sealed, std::string_view bound_to = {}) const;

 private:
  TokenCipher() = default;
  std::array<std::uint8_t, 32> key_{};
};

// Reads the machine identifier; tests put another machine in its place.
using MachineIdSource = std::function<Result<std::string>()>;

// The tokens in one file, encrypted under a key bound to this machine, so a copy taken to
// another machine cannot be read there. Layout: nonce (12) ‖ ciphertext (the length of the
// compact JSON) ‖ tag (16); no header. The file is private (0600) from its first byte and is
// replaced whole on every save (temporary file, flush, rename), so a crash or a concurrent
// reader never sees a torn file. Its directory is ours alone (see ensure_private_dir); the file
// itself is never read through a link nor beyond 64 KiB.
class FileTokenStore : public TokenStore {
 public:
  explicit FileTokenStore(std::filesystem::path path, MachineIdSource machine_id = {});

  Result<std::optional<Tokens>> load() override;
  Status save(const Tokens& tokens) override;
  Status clear() override;

  // The cipher for this machine, derived afresh on every call.
  Result<TokenCipher> cipher() const;
  // Whether the machine has no identifier at all: its sources are missing or blank. One that
  // cannot be read is not known to be missing.
  bool machine_id_missing() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  // The directory of the file, private to this user; created first when `create`.
  Status check_dir(bool create) const;

  std::filesystem::path path_;
  MachineIdSource machine_id_;
};

}  // namespace merxel
