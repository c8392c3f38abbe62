#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/enum_names.hpp"
#include "common/json.hpp"

namespace merxel {

enum class Region { Domestic, CrossBorder };
constexpr auto names_of(Region) {
  return NameTable<Region, 2>{
      {{Region::Domestic, "domestic"}, {Region::CrossBorder, "crossborder"}}};
}
// The store's column keeps a shorter name.
inline constexpr NameTable<Region, 2> kRegionColumn{
    {{Region::Domestic, "domestic"}, {Region::CrossBorder, "cross"}}};

enum class PlatformKind { Shop, Supply };
constexpr auto names_of(PlatformKind) {
  return NameTable<PlatformKind, 2>{
      {{PlatformKind::Shop, "shop"}, {PlatformKind::Supply, "supply"}}};
}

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

std::vector<Platform> builtin_platforms();

// The host that identifies the platform's pages: taken from the sign-in address when there
// is one, else from the site address; scheme stripped, cut at the first '/' or '?'.
std::string host_of(const Platform& p);
std::string host_of_url(std::string_view url);

Json to_json(const Platform& p);

}  // namespace merxel
