#include "platform/platform.hpp"

#include "common/json_optional.hpp"

namespace merxel {

std::vector<Platform> builtin_platforms() {
  // tenant_id and region are not named here, so each entry keeps the struct's defaults, 0 and
  // Domestic.
  return {
      {.id = 1,
       .code = "doudian",
       .name = "抖店",
       .kind = PlatformKind::Shop,
       .site_url = "https://fxg.jinritemai.com",
       .login_url = "https://fxg.jinritemai.com/login/common",
       .home_url = "https://fxg.jinritemai.com/ffa/mshop/homepage/index",
       .max_concurrency = 1},
      {.id = 2,
       .code = "taobao",
       .name = "淘宝",
       .kind = PlatformKind::Shop,
       .site_url = "https://myseller.taobao.com",
       .login_url = "https://login.taobao.com",
       .home_url = "https://myseller.taobao.com/home.htm",
       .max_concurrency = 1},
      {.id = 3,
       .code = "1688",
       .name = "1688",
       .kind = PlatformKind::Supply,
       .site_url = "https://work.1688.com",
       .login_url = "https://login.1688.com/member/signin.htm",
       .home_url = "https://work.1688.com/",
       .max_concurrency = 2},
  };
}

std::string host_of_url(std::string_view url) {
  constexpr std::string_view https = "https://";
  constexpr std::string_view http = "http://";
  while (url.starts_with(https)) url.remove_prefix(https.size());
  while (url.starts_with(http)) url.remove_prefix(http.size());
  return std::string(url.substr(0, url.find_first_of("/?")));
}

std::string host_of(const Platform& p) {
  // value_or makes a temporary string, which lives until host_of_url has copied the host out of
  // it.
  return host_of_url(p.login_url.value_or(p.site_url));
}

Json to_json(const Platform& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["tenant_id"] = p.tenant_id;
  j["code"] = p.code;
  j["name"] = p.name;
  j["region"] = name_of(p.region);
  j["kind"] = name_of(p.kind);
  j["site_url"] = p.site_url;
  j["login_url"] = json_or_null(p.login_url);
  j["home_url"] = json_or_null(p.home_url);
  j["max_concurrency"] = p.max_concurrency;
  return j;
}

}  // namespace merxel
