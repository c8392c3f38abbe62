// The identity service's error envelope {"error":{"code","message"}}, read from any answer body.
#include <cstdint>
#include <string_view>

#include "auth/charset.hpp"
#include "auth/tokens.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message =
      merxel::read_error_message(std::string_view(reinterpret_cast<const char*>(data), size));
  // The message is shown to the user as it is.
  if (message) merxel::fuzz::check(merxel::is_valid_utf8(*message), "the message is UTF-8");
  return 0;
}
