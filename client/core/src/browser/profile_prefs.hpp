#pragma once

#include <string>

#include "common/app_error.hpp"

namespace merxel {

// Writes the profile's WebRTC policy before its browser starts: behind a proxy, WebRTC uses
// proxied connections only and sends no UDP past the proxy (the browser honours this
// preference, not its command-line switch); without one, the browser's default. The rest of
// the profile's preferences are kept. The browser must not be running.
Status set_webrtc_policy(const std::string& profile_dir, bool proxied);

}  // namespace merxel
