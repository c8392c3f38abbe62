#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace merxel {
namespace {

TEST(HostOf, Table) {
  struct Case {
    std::optional<std::string> login;
    std::string site;
    std::string host;
  };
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
  auto builtin = builtin_platforms();
  EXPECT_EQ(host_of(builtin[0]), "fxg.jinritemai.com");
  EXPECT_EQ(host_of(builtin[1]), "login.taobao.com");
  EXPECT_EQ(host_of(builtin[2]), "login.1688.com");
}

TEST(Records, TextMappingsAreLenientWhenRead) {
  EXPECT_EQ(state_from("normal"), AccountState::Normal);
  EXPECT_EQ(state_from("need_verify"), AccountState::NeedVerify);
  EXPECT_EQ(state_from("failed"), AccountState::Failed);
  EXPECT_EQ(state_from("disabled"), AccountState::Disabled);
  EXPECT_EQ(state_from("paused"), AccountState::NeedLogin);
  EXPECT_EQ(state_from("Normal"), AccountState::NeedLogin);
  EXPECT_EQ(region_from("cross"), Region::CrossBorder);
  EXPECT_EQ(region_from("crossborder"), Region::Domestic);
  EXPECT_EQ(kind_from("supply"), PlatformKind::Supply);
  EXPECT_EQ(kind_from("other"), PlatformKind::Shop);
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
