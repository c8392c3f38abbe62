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
  auto store = state.store.lock();
  if (!store) return std::unexpected(store.error());
  Json list = Json::array();
  for (const SettingDefinition& setting : setting_catalogue()) {
    auto value = read_setting(**store, setting.key);
    if (!value) return std::unexpected(to_err(value.error()));
    list.push_back(entry(setting, *value));
  }
  return Json{{"settings", std::move(list)}};
}

Outcome set_setting(AppState& state, const Args& args) {
  std::string key = args.text("key");
  std::int64_t value = args.i64("value");
  auto store = state.store.lock();
  if (!store) return std::unexpected(store.error());
  if (auto written = write_setting(**store, key, value); !written) {
    return std::unexpected(to_err(written.error()));
  }
  auto stored = read_setting(**store, key);
  if (!stored) return std::unexpected(to_err(stored.error()));
  if (key == kHealthIntervalKey && state.health) state.health->interval_changed();
  return entry(*find_setting(key), *stored);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.add_main("get_settings", get_settings);
  table.add_main("set_setting", set_setting);
}

}  // namespace merxel
