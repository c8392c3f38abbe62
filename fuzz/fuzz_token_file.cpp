// The token file on disk, read by the file token store of a fixed machine. The first byte of an
// input chooses how the rest becomes the file: 0 writes it as it is (the reader must refuse it
// without crashing), anything else seals it first with the machine's key under a fixed nonce,
// so the reader gets past decryption to the record inside.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "auth/file_token_store.hpp"
#include "auth/tokens.hpp"
#include "fuzz_check.hpp"

using namespace merxel;

namespace {

FileTokenStore* store = nullptr;

Result<std::string> fixed_machine() {
  return std::string("fuzz-machine-0001");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-fuzz-XXXXXX").string();
  fuzz::check(::mkdtemp(tmpl.data()) != nullptr, "a private temporary directory");
  static const std::filesystem::path dir = tmpl;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
  store = new FileTokenStore(dir / "identity-token.bin", fixed_machine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const bool sealed = data[0] != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file(rest);
  if (sealed) {
    auto cipher = store->cipher();
    fuzz::check(cipher.has_value(), "the fixed machine has a key");
    auto box = cipher->seal(std::string(TokenCipher::kNonceSize, '\x5a'), rest);
    fuzz::check(box.has_value(), "sealing succeeds");
    file = std::move(*box);
  }
  {
    std::ofstream out(store->path(), std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    fuzz::check(out.good(), "the file is written");
  }
  auto loaded = store->load();
  if (sealed) {
    auto expected = read_tokens(rest);
    fuzz::check(loaded.has_value() == expected.has_value(),
                "a sealed record loads exactly when it reads as tokens");
    if (loaded) fuzz::check(*loaded && **loaded == *expected, "the loaded tokens are the record's");
  } else if (file.size() > TokenCipher::kNonceSize) {
    // Bytes not sealed under the key never authenticate (a forgery would need the key).
    fuzz::check(!loaded.has_value(), "unsealed bytes are refused");
  }
  return 0;
}
