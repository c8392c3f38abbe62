#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account/proxy.hpp"
#include "common/enum_names.hpp"
#include "common/json.hpp"

namespace merxel {

enum class AccountState { NeedLogin, Normal, NeedVerify, Failed, Disabled };
constexpr auto names_of(AccountState) {
  return NameTable<AccountState, 5>{{{AccountState::NeedLogin, "need_login"},
                                     {AccountState::Normal, "normal"},
                                     {AccountState::NeedVerify, "need_verify"},
                                     {AccountState::Failed, "failed"},
                                     {AccountState::Disabled, "disabled"}}};
}

struct Account {
  std::int64_t id = 0;
  std::int64_t tenant_id = 0;
  std::int64_t platform_id = 0;
  std::string label;
  std::optional<std::string> login_name;
  std::optional<std::string> login_hint;
  std::optional<std::string> profile_path;
  std::optional<std::uint16_t> debug_port;
  std::optional<std::string> last_login_at;
  std::optional<std::string> external_user_id;
  bool collect_enabled = true;
  AccountState state = AccountState::NeedLogin;
  // The exit every start of this account's browser goes through; none: the machine's own.
  std::optional<StoredProxy> proxy;
  // The person's own note on the account.
  std::optional<std::string> remark;
  std::optional<std::int64_t> group_id;
  // Set while the account is in the trash: when it went there, and when it goes for good.
  std::optional<std::string> deleted_at;
  std::optional<std::string> purge_at;
};

// A named, coloured set of accounts the person sorts their shops into.
struct AccountGroup {
  std::int64_t id = 0;
  std::string name;
  // "#rrggbb".
  std::string color;
};

struct Shop {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::string> platform_shop_id;
  std::string shop_name;
  bool is_primary = false;
};

Json to_json(AccountState s);
Json to_json(const Account& a);
Json to_json(const Shop& s);
Json to_json(const AccountGroup& g);

}  // namespace merxel
