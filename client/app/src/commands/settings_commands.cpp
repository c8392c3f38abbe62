#include "app_state.hpp"
#include "commands/command.hpp"
#include "store/settings.hpp"

namespace merxel {

namespace {

Json entry(const SettingDefinition& setting, std::int64_t value) {
  return Json{{"key", setting.key},
              {"value", value},
              {"default", setting.fallback},
              {"min", setting.min},
              {"max", setting.max}};
}

Outcome get_settings(AppState& state, const Args&) {
  MERXEL_TRY(auto store, state.store.lock());
  Json list = Json::array();
  for (const SettingDefinition& setting : setting_catalogue()) {
    MERXEL_TRY(const auto value, read_setting(*store, setting.key));
    list.push_back(entry(setting, value));
  }
  return Json{{"settings", std::move(list)}};
}

Outcome set_setting(AppState& state, const Args& args) {
  std::string key = args.text("key");
  std::int64_t value = args.i64("value");
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_CHECK(write_setting(*store, key, value));
  MERXEL_TRY(const auto stored, read_setting(*store, key));
  if (key == kHealthIntervalKey && state.health) state.health->interval_changed();
  return entry(*find_setting(key), stored);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add_main("get_settings", get_settings);
  table.add_main("set_setting", set_setting);
}

}  // namespace merxel
