#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace merxel {

enum class Region { Domestic, CrossBorder };
enum class PlatformKind { Shop, Supply };

struct Platform {
  std::int64_t id = 0;
  std::int64_t tenant_id = 0;
  std::string code;
  std::string name;
  Region region = Region::Domestic;
  PlatformKind kind = PlatformKind::Shop;
  std::string site_url;
  std::optional<std::string> login_url;
  std::optional<std::string> home_url;
  std::uint32_t max_concurrency = 1;
};

// Column texts. Reading is lenient: anything but 'cross' is domestic, anything but
// 'supply' is a shop platform.
std::string_view region_sql(Region r);
std::string_view region_json(Region r);
Region region_from(std::string_view sql_text);
std::string_view kind_text(PlatformKind k);
PlatformKind kind_from(std::string_view text);

std::vector<Platform> builtin_platforms();

// The host that identifies the platform's pages: taken from the sign-in address when there
// is one, else from the site address; scheme stripped, cut at the first '/' or '?'.
std::string host_of(const Platform& p);
std::string host_of_url(std::string_view url);

Json to_json(const Platform& p);

}  // namespace merxel
