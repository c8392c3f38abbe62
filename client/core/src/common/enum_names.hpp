#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace merxel {

// An enum's names outside the process (JSON, the store, the page, logs): every value once, in
// one table. An enum gets its table from a `names_of(E)` found beside it (by argument-dependent
// lookup), which returns a `NameTable`; `name_of` and `parse<E>` are the only readers.
template <typename E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

// The text `table` gives the value; empty for a value the table lacks (only a cast can make
// one). Also for an enum's other texts (a note, a prefix), kept in tables of their own.
template <typename E, std::size_t N>
constexpr std::string_view text_of(const NameTable<E, N>& table, E value) {
  for (const auto& [v, text] : table) {
    if (v == value) return text;
  }
  return {};
}

// The value's name.
template <typename E>
constexpr std::string_view name_of(E value) {
  return text_of(names_of(E{}), value);
}

// The value of exactly this name. A name the table does not hold is none, for every enum: the
// caller says what an unknown name means where it reads one (a refusal, a default it names).
template <typename E, std::size_t N>
constexpr std::optional<E> parse_in(const NameTable<E, N>& table, std::string_view name) {
  for (const auto& [v, n] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

template <typename E>
constexpr std::optional<E> parse(std::string_view name) {
  return parse_in(names_of(E{}), name);
}

// Every value, in the table's order.
template <typename E>
constexpr auto values_of() {
  constexpr auto table = names_of(E{});
  std::array<E, table.size()> values{};
  for (std::size_t i = 0; i < table.size(); ++i) values[i] = table[i].first;
  return values;
}

}  // namespace merxel
