// The token record, as the identity service answers it and as the token stores keep it.
// Whatever the bytes, reading fails with a description or gives tokens that are written back
// and read again unchanged.
#include <cstdint>
#include <string_view>

#include "auth/tokens.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using merxel::fuzz::check;
  auto tokens = merxel::read_tokens(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tokens) return 0;
  auto written = merxel::write_tokens(*tokens);
  check(written.has_value(), "tokens that were read can be written");
  auto again = merxel::read_tokens(*written);
  check(again.has_value(), "written tokens can be read");
  check(*again == *tokens, "tokens read back are the tokens written");
  return 0;
}
