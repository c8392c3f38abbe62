#include "auth/settings.hpp"

namespace merxel::auth_settings {

// MERXEL_DEFAULT_PLATFORM_BASE_URL is a CMake cache setting of the core library.
std::string_view default_base_url() {
  return MERXEL_DEFAULT_PLATFORM_BASE_URL;
}

}  // namespace merxel::auth_settings
