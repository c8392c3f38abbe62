#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace merxel {

// A missing or mistyped argument. The dispatcher turns it into the argument error that names
// the command and the key.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The camelCase argument object of one call. Getters throw ArgError; "or null" getters accept
// a missing key or JSON null.
class Args {
 public:
  Args(std::string_view command, nlohmann::json object)
      : command_(command), object_(std::move(object)) {}

  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  double f64(std::string_view key) const;
  std::optional<double> opt_f64(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  // A non-empty array of integers.
  std::vector<std::int64_t> i64_list(std::string_view key) const;
  // An integer within [min, max], e.g. a JPEG quality 0..255.
  std::optional<std::int64_t> opt_int_in(std::string_view key, std::int64_t min,
                                         std::int64_t max) const;
  // An object argument read with the same getters; its errors name the key as `outer.inner`.
  std::optional<Args> opt_object(std::string_view key) const;
  // The same, but the key must be given: JSON null is the only way to say "none".
  std::optional<Args> object_or_null(std::string_view key) const;
  // Whether the key is given at all, JSON null included: for arguments where leaving a value out
  // and clearing it with null mean different things.
  bool has(std::string_view key) const;

  // The value as it came, for a reader of its own (an event list); `refuse` reports what that
  // reader found wrong as every other argument error is reported.
  const nlohmann::json& value(std::string_view key) const;
  [[noreturn]] void refuse(std::string_view key, std::string_view expected) const {
    bad(key, expected);
  }

  std::string_view command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  [[noreturn]] void bad(std::string_view key, std::string_view expected) const;

  std::string command_;
  nlohmann::json object_;
  // "outer." for a nested object's keys.
  std::string prefix_;
};

}  // namespace merxel
