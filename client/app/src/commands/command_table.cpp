#include "commands/command_table.hpp"

namespace merxel {

void CommandTable::add_main(std::string name, MainBody body) {
  // Registering a name again replaces the earlier entry, whichever kind it was.
  commands_[std::move(name)] = Command{.runs_on = RunsOn::Main, .main = std::move(body)};
}

void CommandTable::add_task(std::string name, TaskBody body) {
  commands_[std::move(name)] = Command{.runs_on = RunsOn::Task, .task = std::move(body)};
}

// Null means an unknown name. A found pointer refers into the map, whose entries stay put when
// others are added.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

CommandTable build_command_table() {
  CommandTable table;
  register_store_commands(table);
  register_stream_commands(table);
  register_browser_commands(table);
  register_view_commands(table);
  register_auth_commands(table);
  register_app_commands(table);
  register_environment_commands(table);
  register_settings_commands(table);
  register_proxy_commands(table);
  register_account_commands(table);
  register_group_commands(table);
  return table;
}

}  // namespace merxel
