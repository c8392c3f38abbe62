#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/app_error.hpp"

namespace merxel {

// Values written back to the page keep their keys in the order they were set.
using Json = nlohmann::ordered_json;

struct JsonLimits {
  std::size_t max_bytes = 1 << 20;
  int max_depth = 128;
};

// Parses text that came from outside the process. Size and nesting are checked on the raw
// text first: a value nested deeply enough parses fine but overflows the stack when it is
// later copied or destroyed. Invalid UTF-8 inside strings is rejected by the parser. Fails
// with `json.invalid`.
Result<nlohmann::json> parse_json(std::string_view text, JsonLimits limits = {});

// Serialises without throwing on invalid UTF-8 (file paths may hold any bytes): such bytes
// become U+FFFD.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const Json& value);

// Deepest nesting of arrays and objects in a JSON text, ignoring brackets inside strings.
// Stops counting once `cap` is exceeded.
int json_depth(std::string_view text, int cap);

}  // namespace merxel
