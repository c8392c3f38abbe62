// Named, coloured groups the accounts are sorted into.
#include <nlohmann/json.hpp>

#include "account/account_rules.hpp"
#include "app_state.hpp"
#include "commands/command_table.hpp"

namespace merxel {

namespace {

Outcome list_groups(AppState& state, const Args&) {
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_TRY(const auto groups, store->list_groups());
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(to_json(g));
  return out;
}

Outcome create_group(AppState& state, const Args& args) {
  MERXEL_TRY(const std::string name, group_name(args.text("name")));
  MERXEL_TRY(const std::string color, group_color(args.text("color")));
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_TRY(const AccountGroup group, store->create_group(name, color));
  return to_json(group);
}

Outcome update_group(AppState& state, const Args& args) {
  const std::int64_t group_id = args.i64("groupId");
  std::optional<std::string> name;
  std::optional<std::string> color;
  if (auto given = args.opt_text("name")) {
    MERXEL_TRY(name, group_name(*given));
  }
  if (auto given = args.opt_text("color")) {
    MERXEL_TRY(color, group_color(*given));
  }
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_TRY(const AccountGroup group, store->update_group(group_id, name, color));
  return to_json(group);
}

Outcome delete_group(AppState& state, const Args& args) {
  const std::int64_t group_id = args.i64("groupId");
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_CHECK(store->delete_group(group_id));
  return Json(nullptr);
}

Outcome set_account_group(AppState& state, const Args& args) {
  const auto account_ids = args.i64_list("accountIds");
  const auto group_id = args.opt_i64("groupId");
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_CHECK(store->set_account_group(account_ids, group_id));
  return Json(nullptr);
}

}  // namespace

void register_group_commands(CommandTable& table) {
  table.add_main("list_groups", list_groups);
  table.add_main("create_group", create_group);
  table.add_main("update_group", update_group);
  table.add_main("delete_group", delete_group);
  table.add_main("set_account_group", set_account_group);
}

}  // namespace merxel
