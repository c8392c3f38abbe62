#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.hpp"
#include "store/sqlite_store.hpp"

namespace merxel::test {

// Where a fixture platform's pages are: the site, the page its sign-in starts at and the one
// it lands on once signed in.
struct PlatformPages {
  std::string site_url;
  std::string login_url;
  std::string home_url;
};

// Adds a shop platform of the test's own (code "fixture" unless told otherwise), its addresses
// bound as parameters, and returns its id. Accounts on it come from `create_account` (the
// command, or the store's).
inline Result<std::int64_t> add_fixture_platform(SqliteStore& store, const PlatformPages& site,
                                                 std::string code = "fixture",
                                                 std::string name = "测试平台") {
  return store.add_platform(Platform{.tenant_id = 0,
                                     .code = std::move(code),
                                     .name = std::move(name),
                                     .region = Region::Domestic,
                                     .kind = PlatformKind::Shop,
                                     .site_url = site.site_url,
                                     .login_url = site.login_url,
                                     .home_url = site.home_url,
                                     .max_concurrency = 1});
}

}  // namespace merxel::test
