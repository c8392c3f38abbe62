#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace merxel {

// Parses outside text with the usual caps (parse_json) and also refuses an object that names a
// key twice: the plain parser keeps the last one silently, so two readers could see different
// values in the same record (`json.duplicate_key`).
Result<nlohmann::json> parse_json_unique_keys(std::string_view text, JsonLimits limits = {});

// Typed access to the members of one JSON object. Every failure is a `json.bad_field` whose
// message names the key by its dotted path ("user.phone").
class JsonFields {
 public:
  // Fails unless `value` is an object.
  static Result<JsonFields> of(const nlohmann::json& value, std::string path = "");

  // A required string member.
  Result<std::string> text(std::string_view key) const;
  // A string member; "" when the key is missing (JSON null is still an error).
  Result<std::string> text_or_empty(std::string_view key) const;
  // A required object member.
  Result<JsonFields> object(std::string_view key) const;

 private:
  JsonFields(const nlohmann::json& value, std::string path)
      : value_(&value), path_(std::move(path)) {}
  std::string name(std::string_view key) const;
  Result<std::string> string_at(const nlohmann::json& v, std::string_view key) const;

  const nlohmann::json* value_;
  std::string path_;
};

}  // namespace merxel
