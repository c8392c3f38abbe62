// One incoming DevTools message as the screencast loop reads it while its start request (id 1)
// is outstanding.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "browser/screencast.hpp"
#include "cdp/cdp.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace merxel;
  auto message = parse_cdp_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  auto read = read_screencast_message(*message, 1);
  if (read.data) {
    fuzz::check(read.kind == ScreencastMessage::Kind::Frame && !read.data->empty(),
                "only a frame hands on a picture, and never an empty one");
  }
  return 0;
}
