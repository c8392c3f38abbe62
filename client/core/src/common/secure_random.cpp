/*
 * Draws random bytes from OpenSSL, renders them as hex, and compares secrets without leaking where
 * they differ.
 */
#include "common/secure_random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace merxel {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the random generator is not available");
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw = random_bytes(bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  // Wipes the raw bytes before their memory is freed; the returned hex still carries the same
  // secret.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace merxel
