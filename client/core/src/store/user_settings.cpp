/*
 * Checks user settings against two fixed tables, one of integers and one of addresses, on their
 * way into and out of the store. A key missing from its table is an error before the store is
 * touched. Writing refuses a bad value, while reading replaces a bad stored one with the table's
 * default and reports no error. The store holds text in both cases, so integers are converted
 * here.
 */
#include "store/user_settings.hpp"

#include <charconv>

#include "store/sqlite_store.hpp"

namespace merxel {

namespace {

// Reading hands out a fallback without checking it, so each one must itself lie between its min
// and max.
constexpr SettingDefinition kCatalogue[] = {
    {.key = kHealthIntervalKey, .fallback = 60, .min = 5, .max = 3600},
    {.key = "start_concurrency", .fallback = 1, .min = 1, .max = 8},
    // 0 turns the budget off.
    {.key = "memory_budget_mib", .fallback = 0, .min = 0, .max = 262144},
};

// An address served from the mainland that answers with the caller's IPv4 address alone.
constexpr TextSettingDefinition kTextCatalogue[] = {
    {.key = kEgressCheckUrlKey, .fallback = "https://4.ipw.cn"},
};

constexpr std::size_t kMaxUrl = 2048;

// "http(s)://" and a host, with no blank or control character anywhere.
bool is_web_address(std::string_view value) {
  if (value.size() > kMaxUrl) return false;
  for (char c : value) {
    // Where char is signed, a UTF-8 byte such as 0xE4 would be negative and count as a control
    // character; the cast lets it through.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  std::string_view rest;
  if (value.starts_with("http://")) {
    rest = value.substr(7);
  } else if (value.starts_with("https://")) {
    rest = value.substr(8);
  } else {
    return false;
  }
  return !rest.empty() && rest.front() != '/';
}

AppError unknown_key(std::string_view key) {
  return AppError::store("未知的设置项: " + std::string(key));
}

// The result points into the static table, so it stays valid and nobody frees it.
template <typename Definition, std::size_t N>
const Definition* find_in(const Definition (&catalogue)[N], std::string_view key) {
  for (const Definition& setting : catalogue) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

}  // namespace

std::span<const SettingDefinition> setting_catalogue() {
  return kCatalogue;
}

const SettingDefinition* find_setting(std::string_view key) {
  return find_in(kCatalogue, key);
}

Result<std::int64_t> read_setting(SqliteStore& store, std::string_view key) {
  const SettingDefinition* setting = find_setting(key);
  if (!setting) return fail(unknown_key(key));
  auto stored = store.stored_setting(key);
  if (!stored) return fail(stored.error());
  // A failed read has already returned above; an empty optional here only means that nothing is
  // stored.
  if (!*stored) return setting->fallback;
  const std::string& text = **stored;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first character that doesn't fit, so "60s" yields 60 but is rejected
  // because `end` stops at the "s". An overflow sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value < setting->min ||
      value > setting->max) {
    return setting->fallback;
  }
  return value;
}

Status write_setting(SqliteStore& store, std::string_view key, std::int64_t value) {
  const SettingDefinition* setting = find_setting(key);
  if (!setting) return fail(unknown_key(key));
  if (value < setting->min || value > setting->max) {
    return fail(AppError::store("设置项 " + std::string(key) + " 的值须在 " +
                                std::to_string(setting->min) + " 到 " +
                                std::to_string(setting->max) + " 之间: " + std::to_string(value)));
  }
  return store.store_setting(key, std::to_string(value));
}

std::span<const TextSettingDefinition> text_setting_catalogue() {
  return kTextCatalogue;
}

const TextSettingDefinition* find_text_setting(std::string_view key) {
  return find_in(kTextCatalogue, key);
}

Result<std::string> read_text_setting(SqliteStore& store, std::string_view key) {
  const TextSettingDefinition* setting = find_text_setting(key);
  if (!setting) return fail(unknown_key(key));
  MERXEL_TRY(auto stored, store.stored_setting(key));
  if (!stored || !is_web_address(*stored)) return std::string(setting->fallback);
  return std::move(*stored);
}

Status write_text_setting(SqliteStore& store, std::string_view key, std::string_view value) {
  const TextSettingDefinition* setting = find_text_setting(key);
  if (!setting) return fail(unknown_key(key));
  // The same test runs on reading, so an accepted address is not swapped for the default later.
  if (!is_web_address(value)) {
    return fail(AppError::store("设置项 " + std::string(key) +
                                " 须是 http:// 或 https:// 开头、不含空白的地址"));
  }
  return store.store_setting(key, value);
}

}  // namespace merxel
