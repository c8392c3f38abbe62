#include "commands/args.hpp"

#include <limits>

namespace merxel {

// A key set to null reads as absent, so `{"x": null}` and `{}` look the same to the getters.
const nlohmann::json* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() || it->is_null() ? nullptr : &*it;
}

// Must not return: callers dereference the looked-up pointer right after their null check.
void Args::bad(std::string_view key, std::string_view expected) const {
  throw ArgError("invalid args `" + prefix_ + std::string(key) + "` for command `" + command_ +
                 "`: expected " + std::string(expected));
}

const nlohmann::json& Args::value(std::string_view key) const {
  const auto* v = find(key);
  if (!v) bad(key, "a value, found nothing");
  return *v;
}

std::int64_t Args::i64(std::string_view key) const {
  const auto* v = find(key);
  if (!v) bad(key, "an integer, found nothing");
  if (v->is_number_integer()) {
    // `get` converts without a range check, so 9223372036854775808 would come out negative. Values
    // held as signed already fit.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      bad(key, "an integer in the signed 64-bit range");
    }
    return v->get<std::int64_t>();
  }
  // Floats end here too: 3.0 is refused, not truncated.
  bad(key, "an integer");
}

std::optional<std::int64_t> Args::opt_i64(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return i64(key);
}

double Args::f64(std::string_view key) const {
  const auto* v = find(key);
  if (!v) bad(key, "a number, found nothing");
  if (!v->is_number()) bad(key, "a number");
  return v->get<double>();
}

std::optional<double> Args::opt_f64(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return f64(key);
}

std::string Args::text(std::string_view key) const {
  const auto* v = find(key);
  if (!v) bad(key, "a string, found nothing");
  if (!v->is_string()) bad(key, "a string");
  return v->get<std::string>();
}

std::optional<std::string> Args::opt_text(std::string_view key) const {
  if (!find(key)) return std::nullopt;
  return text(key);
}

bool Args::flag(std::string_view key) const {
  auto v = opt_bool(key);
  if (!v) bad(key, "true or false, found nothing");
  return *v;
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) bad(key, "true or false");
  return v->get<bool>();
}

std::vector<std::int64_t> Args::i64_list(std::string_view key) const {
  const auto* v = find(key);
  if (!v) bad(key, "an array of integers, found nothing");
  if (!v->is_array() || v->empty()) bad(key, "a non-empty array of integers");
  std::vector<std::int64_t> out;
  for (const auto& item : *v) {
    if (!item.is_number_integer() ||
        (item.is_number_unsigned() &&
         item.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
      bad(key, "an array of integers");
    }
    out.push_back(item.get<std::int64_t>());
  }
  return out;
}

std::optional<std::int64_t> Args::opt_int_in(std::string_view key, std::int64_t min,
                                             std::int64_t max) const {
  auto v = opt_i64(key);
  // Both bounds are allowed; an absent value skips the check.
  if (v && (*v < min || *v > max)) {
    bad(key, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

std::optional<Args> Args::opt_object(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::nullopt;
  if (!v->is_object()) bad(key, "an object");
  Args nested(command_, *v);
  // Prefixes add up with depth: `b` inside `a` gives `a.b.`, so an error on `x` names `a.b.x`.
  nested.prefix_ = prefix_ + std::string(key) + ".";
  return nested;
}

std::optional<Args> Args::object_or_null(std::string_view key) const {
  // `has` counts an explicit null as present, unlike `find`; this tells null from a forgotten key.
  if (!has(key)) bad(key, "an object or null, found nothing");
  return opt_object(key);
}

bool Args::has(std::string_view key) const {
  return object_.is_object() && object_.contains(key);
}

}  // namespace merxel
