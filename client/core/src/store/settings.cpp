/*
 * Defines the numeric settings with their fallback and range, and reads and writes them as decimal
 * text in the store. Both directions look the key up in the catalogue first, so a key missing from
 * it is an error and does not reach the database.
 */
#include "store/settings.hpp"

#include <charconv>

#include "store/sqlite_store.hpp"

namespace merxel {

namespace {

constexpr SettingDefinition kCatalogue[] = {
    {.key = kHealthIntervalKey, .fallback = 60, .min = 5, .max = 3600},
    {.key = "start_concurrency", .fallback = 1, .min = 1, .max = 8},
    // 0 turns the budget off.
    {.key = "memory_budget_mib", .fallback = 0, .min = 0, .max = 262144},
};

AppError unknown_key(std::string_view key) {
  return AppError::store("未知的设置项: " + std::string(key));
}

}  // namespace

std::span<const SettingDefinition> setting_catalogue() {
  return kCatalogue;
}

const SettingDefinition* find_setting(std::string_view key) {
  for (const SettingDefinition& setting : kCatalogue) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

Result<std::int64_t> read_setting(SqliteStore& store, std::string_view key) {
  const SettingDefinition* setting = find_setting(key);
  if (!setting) return fail(unknown_key(key));
  auto stored = store.stored_setting(key);
  if (!stored) return fail(stored.error());
  if (!*stored) return setting->fallback;
  const std::string& text = **stored;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text that is not wholly a number or lies outside the range gives the fallback, not an error.
  // For kHealthIntervalKey, "12x" stops before its end and "4" is below 5, so both read as 60.
  if (ec != std::errc() || end != text.data() + text.size() || value < setting->min ||
      value > setting->max) {
    return setting->fallback;
  }
  return value;
}

Status write_setting(SqliteStore& store, std::string_view key, std::int64_t value) {
  const SettingDefinition* setting = find_setting(key);
  if (!setting) return fail(unknown_key(key));
  // A value out of range is refused, not clamped, so the stored text stays as it was.
  if (value < setting->min || value > setting->max) {
    return fail(AppError::store("设置项 " + std::string(key) + " 的值须在 " +
                                std::to_string(setting->min) + " 到 " +
                                std::to_string(setting->max) + " 之间: " + std::to_string(value)));
  }
  return store.store_setting(key, std::to_string(value));
}

}  // namespace merxel
