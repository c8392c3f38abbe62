#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"

namespace merxel {

// Parks or un-parks the headless browser of `profile_dir` answering on `port`: every window
// of its pages is minimised, or shown again. A minimised page is hidden to itself, so Chromium
// stops drawing it (no animation frames, no compositing) while its scripts, timers and
// connections run on; a headless start keeps its timers' periods when hidden (see
// `launch_args`). Nothing is navigated or reloaded. Fails when the port is not this profile's
// browser or the browser refuses; a page that opened or closed meanwhile is caught by the
// next call.
boost::asio::awaitable<Status> set_parked(std::string profile_dir, std::uint16_t port, bool parked);

// Whether a window of the pages of that browser is minimised now: parked, by this run of the
// application or by an earlier one. Fails as `set_parked` does.
boost::asio::awaitable<Result<bool>> is_parked(std::string profile_dir, std::uint16_t port);

}  // namespace merxel
