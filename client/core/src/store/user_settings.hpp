#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/app_error.hpp"

namespace merxel {

class SqliteStore;

// One setting the user can change: an integer with its default and inclusive bounds.
struct SettingDefinition {
  std::string_view key;
  std::int64_t fallback;  // the value while none is stored
  std::int64_t min;
  std::int64_t max;
};

// The pause between two looks at the accounts' sessions, in seconds.
inline constexpr std::string_view kHealthIntervalKey = "health_interval_seconds";

// Every known setting, in the order the settings view lists them.
std::span<const SettingDefinition> setting_catalogue();
// The catalogue entry of `key`, or null for a key this build does not know.
const SettingDefinition* find_setting(std::string_view key);

// The stored value, or the default when none is stored (or the stored text is no longer a
// value within the bounds, e.g. written by a build with other bounds).
Result<std::int64_t> read_setting(SqliteStore& store, std::string_view key);
// An unknown key or a value outside the bounds is refused and nothing is stored.
Status write_setting(SqliteStore& store, std::string_view key, std::int64_t value);

// A setting whose value is text: an address.
struct TextSettingDefinition {
  std::string_view key;
  std::string_view fallback;
};

// The address a proxy check asks for the caller's address; it answers it as plain text.
inline constexpr std::string_view kEgressCheckUrlKey = "egress_check_url";

std::span<const TextSettingDefinition> text_setting_catalogue();
const TextSettingDefinition* find_text_setting(std::string_view key);

// The stored text, or the default when none is stored (or it is no longer valid).
Result<std::string> read_text_setting(SqliteStore& store, std::string_view key);
// An unknown key or a value that is not an http(s) address is refused and nothing is stored.
Status write_text_setting(SqliteStore& store, std::string_view key, std::string_view value);

}  // namespace merxel
