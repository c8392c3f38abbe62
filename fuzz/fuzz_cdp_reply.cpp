// One incoming DevTools message as a call waiting for the reply with id 1 reads it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cdp/cdp.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merxel;
  auto message = parse_cdp_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto outcome = cdp_reply_outcome(*message, 1, "Runtime.evaluate");
  if (outcome && !*outcome) {
    fuzz::check(outcome->error().display().find("Runtime.evaluate 失败: ") != std::string::npos,
                "a failed reply names the method");
  }
  return 0;
}
