/*
 * Guards the parser against oversized or deeply nested text and writes values back as compact
 * JSON. parse_json checks the byte count, then runs json_depth over the raw text, and only then
 * builds a value. Each refusal leaves through invalid with the same error code.
 */
#include "common/json.hpp"

#include <nlohmann/json.hpp>

namespace merxel {

// Scans without validating: [{"a":"]"}] gives 2, since the quoted bracket is skipped. With a cap
// of 128 it returns 129 at the bracket that exceeds it.
int json_depth(std::string_view text, int cap) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is consumed here, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > cap) return deepest;
        break;
      case ']':
      case '}':
        // Stray closers must not push the depth below zero, or later openers would be
        // undercounted.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

std::unexpected<AppError> invalid(std::string message) {
  return fail(AppError::plain(error_code::kJsonInvalid, std::move(message)));
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) {
    return invalid("JSON text too large (" + std::to_string(text.size()) + " bytes, limit " +
                   std::to_string(limits.max_bytes) + ")");
  }
  if (json_depth(text, limits.max_depth) > limits.max_depth) {
    return invalid("JSON nested deeper than " + std::to_string(limits.max_depth));
  }
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up as a discarded value.
  if (value.is_discarded()) return invalid("malformed JSON");
  return value;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace merxel
