#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace merxel {

// Bytes from the cryptographic generator. Throws std::runtime_error only when the generator
// cannot be seeded, which leaves nothing safe to hand out.
std::string random_bytes(std::size_t count);
// `bytes` random bytes written as lower-case hex (twice as many characters).
std::string random_hex(std::size_t bytes);
// Whether two secrets are equal, in a time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace merxel
