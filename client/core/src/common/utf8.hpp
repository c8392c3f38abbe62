#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace merxel {

// Decodes the well-formed UTF-8 sequence at the start of `s`: its code point and length in
// bytes. Nothing when it is malformed, truncated, overlong or a surrogate — as a strict
// decoder would refuse it.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8_one(std::string_view s);

}  // namespace merxel
