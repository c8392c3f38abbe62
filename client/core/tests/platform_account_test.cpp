#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string_view>

#include "account/account.hpp"
#include "browser/environment_supervisor.hpp"
#include "browser/health_kind.hpp"
#include "common/app_error.hpp"
#include "common/enum_names.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"
#include "proxy/exit_watch.hpp"

namespace merxel {
namespace {

TEST(HostOf, Table) {
  struct Case {
    // Unset and empty differ: unset falls back to the site address, while an empty string is used
    // as it is and gives an empty host.
    std::optional<std::string> login;
    std::string site;
    std::string host;
  };
  // Leading schemes are stripped even when doubled or mixed, then the rest is cut at the first
  // slash or question mark. A port or a user part before the host is kept.
  const Case cases[] = {
      {std::nullopt, "https://shop.example.com:8443/path/x?q=1", "shop.example.com:8443"},
      {"http://login.example.com/", "https://other", "login.example.com"},
      {"login.example.com", "", "login.example.com"},
      {"", "https://ignored", ""},
      {"https://https://twice.example.com?x", "", "twice.example.com"},
      {"https://http://mixed.example.com", "", "mixed.example.com"},
      {"https://user@h.example.com:1/x", "", "user@h.example.com:1"},
  };
  for (const auto& c : cases) {
    Platform p{.site_url = c.site, .login_url = c.login};
    EXPECT_EQ(host_of(p), c.host) << c.site << " " << c.login.value_or("<none>");
  }
  // The built-in platforms are looked up by position, so reordering that list breaks these checks.
  auto builtin = builtin_platforms();
  EXPECT_EQ(host_of(builtin[0]), "fxg.jinritemai.com");
  EXPECT_EQ(host_of(builtin[1]), "login.taobao.com");
  EXPECT_EQ(host_of(builtin[2]), "login.1688.com");
}

// Each enum's table names every value once, and reads each name back as that value.
template <typename E>
void expect_names_read_back(const char* what) {
  std::set<std::string_view> seen;
  for (const E value : values_of<E>()) {
    const std::string_view name = name_of(value);
    EXPECT_FALSE(name.empty()) << what;
    EXPECT_TRUE(seen.insert(name).second) << what << ": " << name << " named twice";
    EXPECT_EQ(parse<E>(name), value) << what << ": " << name;
  }
}

TEST(EnumNames, EveryTableNamesEachValueOnceAndReadsItBack) {
  expect_names_read_back<AccountState>("account state");
  expect_names_read_back<ProxyScheme>("proxy scheme");
  expect_names_read_back<Region>("region");
  expect_names_read_back<PlatformKind>("platform kind");
  expect_names_read_back<HealthKind>("health kind");
  expect_names_read_back<EnvironmentState>("environment state");
  expect_names_read_back<ExitState>("exit state");
  expect_names_read_back<AppError::Kind>("error kind");
  expect_names_read_back<DialogType>("dialog type");
  EXPECT_EQ(values_of<HealthKind>().size(), 9u);
  EXPECT_EQ(values_of<EnvironmentState>().size(), 5u);
}

// One rule for every enum: a name the table does not hold is none, exactly as written (no
// case folding, no other table's name); a reader that wants a default names it.
TEST(EnumNames, AnUnknownNameIsNone) {
  EXPECT_EQ(parse<AccountState>("paused"), std::nullopt);
  EXPECT_EQ(parse<AccountState>("Normal"), std::nullopt);
  EXPECT_EQ(parse<ProxyScheme>("socks4"), std::nullopt);
  EXPECT_EQ(parse<HealthKind>("已恢复登录"), std::nullopt);
  EXPECT_EQ(parse<EnvironmentState>(""), std::nullopt);
  // The region's column name and its JSON name are two tables.
  EXPECT_EQ(parse<Region>("cross"), std::nullopt);
  EXPECT_EQ(parse_in(kRegionColumn, "cross"), Region::CrossBorder);
  EXPECT_EQ(text_of(kRegionColumn, Region::CrossBorder), "cross");
  EXPECT_EQ(name_of(Region::CrossBorder), "crossborder");
}

TEST(Records, JsonFormsHaveExactKeysInOrder) {
  Platform p = builtin_platforms()[2];
  p.region = Region::CrossBorder;
  EXPECT_EQ(dump_json(to_json(p)),
            R"({"id":3,"tenant_id":0,"code":"1688","name":"1688","region":"crossborder",)"
            R"("kind":"supply","site_url":"https://work.1688.com",)"
            R"("login_url":"https://login.1688.com/member/signin.htm",)"
            R"("home_url":"https://work.1688.com/","max_concurrency":2})");
  Account a{.id = 7, .platform_id = 1, .label = "抖店 账号", .profile_path = "/p"};
  EXPECT_EQ(dump_json(to_json(a)),
            R"({"id":7,"tenant_id":0,"platform_id":1,"label":"抖店 账号","login_name":null,)"
            R"("login_hint":null,"profile_path":"/p","debug_port":null,"last_login_at":null,)"
            R"("external_user_id":null,"collect_enabled":true,"state":"need_login","proxy":null,)"
            R"("remark":null,"group_id":null})");
  a.debug_port = 9222;
  a.collect_enabled = false;
  EXPECT_EQ(to_json(a)["debug_port"], 9222);
  EXPECT_EQ(to_json(a)["collect_enabled"], false);
  Shop s{.id = 1, .account_id = 7, .shop_name = "小店", .is_primary = true};
  EXPECT_EQ(
      dump_json(to_json(s)),
      R"({"id":1,"account_id":7,"platform_shop_id":null,"shop_name":"小店","is_primary":true})");
}

}  // namespace
}  // namespace merxel
