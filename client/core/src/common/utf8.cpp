/*
 * Decodes one UTF-8 sequence by reading its length from the first byte, gathering the payload
 * bits, then checking the range.
 */
#include "common/utf8.hpp"

namespace merxel {

std::optional<std::pair<char32_t, std::size_t>> decode_utf8_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || len > s.size()) return std::nullopt;
  if (len == 1) return std::pair{char32_t(b0), std::size_t(1)};
  char32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, such as C0 80 which decodes to 0, below the two-byte minimum of 0x80.
  bool ok = (len == 2 && cp >= 0x80) || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
            (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
  if (!ok) return std::nullopt;
  return std::pair{cp, len};
}

}  // namespace merxel
