#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace merxel::test {

// The bytes of a Base64 text; nothing when it holds anything but the standard alphabet.
inline std::optional<std::string> base64_bytes(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Width and height from a JPEG's frame header; nothing when the bytes are no JPEG.
inline std::optional<std::pair<int, int>> jpeg_size(std::string_view base64) {
  auto bytes = base64_bytes(base64);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes->data());
  const std::size_t n = bytes->size();
  if (b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < n) {
    if (b[i] != 0xFF) return std::nullopt;
    const unsigned char marker = b[i + 1];
    const std::size_t length = (b[i + 2] << 8) | b[i + 3];
    // Start-of-frame markers (baseline, progressive, …) carry the size; C4, C8 and CC do not.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return std::pair{(b[i + 7] << 8) | b[i + 8], (b[i + 5] << 8) | b[i + 6]};
    }
    i += 2 + length;
  }
  return std::nullopt;
}

}  // namespace merxel::test
