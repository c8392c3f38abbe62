#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "common/fs.hpp"

namespace merxel {

namespace {

template <typename T>
Json to_json_array(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// These overloads give with_store one name to call for each result type; an operation returning a
// new type needs its own overload here.
Json to_json_value(const std::vector<Platform>& v) {
  return to_json_array(v);
}
Json to_json_value(const std::vector<Shop>& v) {
  return to_json_array(v);
}
Json to_json_value(const Account& v) {
  return to_json(v);
}
Json to_json_value(const Shop& v) {
  return to_json(v);
}

// Runs one store operation under the store mutex and turns its value into the reply.
template <typename Op>
Outcome with_store(AppState& state, Op op) {
  MERXEL_TRY(auto store, state.store.lock());
  auto result = op(*store);
  if (!result) return fail(std::move(result.error()));
  // An operation without a value answers null. The check must be `constexpr`, since the other
  // branch would not compile for a void result.
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return Json(nullptr);
  } else {
    return to_json_value(*result);
  }
}

// The accounts, each proxy with what the health rounds last learnt of its exit; with `trash`,
// the deleted ones instead, each with when it goes for good.
Outcome list_accounts(AppState& state, const Args& args) {
  auto platform_id = args.opt_i64("platformId");
  const bool trash = args.opt_bool("trash").value_or(false);
  std::vector<Account> accounts;
  {
    MERXEL_TRY(auto store, state.store.lock());
    if (trash) {
      MERXEL_TRY(accounts, store->list_trash());
    } else {
      MERXEL_TRY(accounts, store->list_accounts(platform_id));
    }
  }
  Json out = Json::array();
  for (const Account& a : accounts) {
    Json j = to_json(a);
    if (a.proxy) {
      auto exit = state.health ? state.health->exit_of(a.id) : std::nullopt;
      j["proxy"]["exit"] = exit ? to_json(*exit) : Json(nullptr);
    }
    out.push_back(std::move(j));
  }
  return out;
}

Outcome create_account(AppState& state, const Args& args) {
  std::int64_t platform_id = args.i64("platformId");
  std::optional<std::string> label = args.opt_text("label");

  Platform platform;
  {
    // Looking the platform up first means an unknown id fails before any directory is made. The
    // lock must be released here because with_store takes it again below.
    MERXEL_TRY(auto store, state.store.lock());
    MERXEL_TRY(platform, store->get_platform(platform_id));
  }

  std::string stamp = format_local(state.clock(), "%Y%m%d-%H%M%S");
  // Two accounts made in the same second get their own directories ("-2", "-3", …):
  // a shared profile would mix two shops' sign-ins.
  auto dir = create_unique_dir(state.data_dir / "profiles" / (platform.code + "-" + stamp));
  if (!dir) return fail(AppError::store(dir.error().message()));
  // Only a missing or null label gets the generated one; an empty string is kept as given.
  std::string label_text = label ? *label : platform.name + " 账号 " + stamp;

  return with_store(state, [&](SqliteStore& s) {
    // Stores the path that was really created, including any suffix added to keep it unique.
    return s.create_account(platform_id, label_text, path_text(*dir));
  });
}

Outcome finish_login(AppState& state, const Args& args) {
  FinishLogin f{.account_id = args.i64("accountId"),
                .shop_name = args.text("shopName"),
                .platform_shop_id = args.opt_text("platformShopId"),
                .external_user_id = args.opt_text("externalUserId"),
                .login_hint = args.opt_text("loginHint")};
  // The three optional fields are passed on empty when left out; only the account id and shop name
  // are required.
  return with_store(state, [&](SqliteStore& s) { return s.finish_login(f); });
}

}  // namespace

void register_store_commands(CommandTable& table) {
  table.add_main("list_platforms", [](AppState& state, const Args&) {
    return with_store(state, [](SqliteStore& s) { return s.list_platforms(); });
  });
  table.add_main("list_accounts", list_accounts);
  table.add_main("list_shops", [](AppState& state, const Args& args) {
    auto account_id = args.i64("accountId");
    return with_store(state, [&](SqliteStore& s) { return s.list_shops(account_id); });
  });
  table.add_main("create_account", create_account);
  table.add_main("finish_login", finish_login);
}

}  // namespace merxel
