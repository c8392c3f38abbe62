#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "store/user_settings.hpp"

namespace merxel {

namespace {

Json entry(const SettingDefinition& setting, std::int64_t value) {
  return Json{{"key", setting.key},
              {"value", value},
              {"default", setting.fallback},
              {"min", setting.min},
              {"max", setting.max}};
}

// A text setting has no bounds.
Json entry(const TextSettingDefinition& setting, const std::string& value) {
  return Json{{"key", setting.key}, {"value", value}, {"default", setting.fallback}};
}

Outcome get_settings(AppState& state, const Args&) {
  // One lock covers both loops, so the list is a single view of the store; one failed read fails
  // the whole command.
  MERXEL_TRY(auto store, state.store.lock());
  Json list = Json::array();
  for (const SettingDefinition& setting : setting_catalogue()) {
    MERXEL_TRY(const auto value, read_setting(*store, setting.key));
    list.push_back(entry(setting, value));
  }
  for (const TextSettingDefinition& setting : text_setting_catalogue()) {
    MERXEL_TRY(const auto value, read_text_setting(*store, setting.key));
    list.push_back(entry(setting, value));
  }
  return Json{{"settings", std::move(list)}};
}

Outcome set_setting(AppState& state, const Args& args) {
  std::string key = args.text("key");
  // The key decides the type of `value`: a string for a text setting, an integer for anything
  // else. A mistyped value therefore throws before the store is locked.
  if (const TextSettingDefinition* text = find_text_setting(key)) {
    std::string value = args.text("value");
    MERXEL_TRY(auto store, state.store.lock());
    MERXEL_CHECK(write_text_setting(*store, key, value));
    MERXEL_TRY(const auto stored, read_text_setting(*store, key));
    return entry(*text, stored);
  }
  std::int64_t value = args.i64("value");
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_CHECK(write_setting(*store, key, value));
  MERXEL_TRY(const auto stored, read_setting(*store, key));
  // Told only after the new interval is stored, and only when a health object exists.
  if (key == kHealthIntervalKey && state.health) state.health->interval_changed();
  // Dereferenced directly, so this relies on the write or read above refusing a key outside the
  // catalogue.
  return entry(*find_setting(key), stored);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add_main("get_settings", get_settings);
  table.add_main("set_setting", set_setting);
}

}  // namespace merxel
