/*
 * Parses JSON text and hands out its members with type checks. parse_json_unique_keys reads the
 * text twice: first into a value, under the caller's limits, then as a stream of events to look
 * for repeated keys, which the finished value no longer shows. JsonFields wraps an object together
 * with its dotted path, so an error in a nested member names its full place. It points into the
 * parsed value without copying it, so that value must outlive it.
 */
#include "auth/strict_json.hpp"

#include <set>
#include <vector>

namespace merxel {

namespace {

using json = nlohmann::json;

// Walks the text once more, remembering the keys of every open object.
class DuplicateKeyFinder : public nlohmann::json_sax<json> {
 public:
  std::string duplicate;

  bool start_object(std::size_t) override {
    // Each object gets its own key set, so a key may recur at another level or in a sibling:
    // {"a":{"a":1}} passes.
    open_.emplace_back(true, std::set<std::string>{});
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // Arrays push a level too, which keeps pushes and pops balanced; once the array closes, back()
    // is again whatever encloses it.
    open_.emplace_back(false, std::set<std::string>{});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    // insert reports false for a key already in the set, and returning false from the handler
    // stops the parse there.
    if (!open_.back().second.insert(k).second) {
      duplicate = k;
      return false;
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::pair<bool, std::set<std::string>>> open_;
};

std::string type_name(const json& v) {
  return v.is_null() ? "null" : std::string(v.type_name());
}

std::unexpected<AppError> bad_field(std::string message) {
  return fail(AppError::plain(error_code::kJsonBadField, std::move(message)));
}

}  // namespace

Result<json> parse_json_unique_keys(std::string_view text, JsonLimits limits) {
  // This runs first so that the limits have been applied before the text is walked a second time.
  MERXEL_TRY(json value, parse_json(text, limits));
  DuplicateKeyFinder finder;
  json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  if (!finder.duplicate.empty()) {
    return fail(AppError::plain(error_code::kJsonDuplicateKey,
                                "duplicate field `" + finder.duplicate + "`"));
  }
  return value;
}

Result<JsonFields> JsonFields::of(const json& value, std::string path) {
  if (!value.is_object()) {
    return bad_field("invalid type: " + type_name(value) + ", expected an object" +
                     (path.empty() ? "" : " at `" + path + "`"));
  }
  return JsonFields(value, std::move(path));
}

// With path "user" and key "phone" the result is "user.phone"; at the top level the key stands
// alone.
std::string JsonFields::name(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

Result<std::string> JsonFields::string_at(const json& v, std::string_view key) const {
  if (!v.is_string()) {
    return bad_field("invalid type: " + type_name(v) + ", expected a string at `" + name(key) +
                     "`");
  }
  return v.get<std::string>();
}

Result<std::string> JsonFields::text(std::string_view key) const {
  auto it = value_->find(key);
  if (it == value_->end()) return bad_field("missing field `" + name(key) + "`");
  return string_at(*it, key);
}

Result<std::string> JsonFields::text_or_empty(std::string_view key) const {
  auto it = value_->find(key);
  if (it == value_->end()) return std::string();
  return string_at(*it, key);
}

Result<JsonFields> JsonFields::object(std::string_view key) const {
  auto it = value_->find(key);
  if (it == value_->end()) return bad_field("missing field `" + name(key) + "`");
  return of(*it, name(key));
}

}  // namespace merxel
