#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/viewport.hpp"
#include "common/app_error.hpp"

namespace merxel {

class Cdp;

// What a caller gets when it names no quality or scale.
inline constexpr std::uint8_t kDefaultJpegQuality = 72;
inline constexpr double kDefaultSnapshotScale = 1.0;

struct PictureOptions {
  std::uint8_t quality = kDefaultJpegQuality;
  double scale = kDefaultSnapshotScale;
};

// One JPEG picture of the host's page on the port, as Base64 text, on a connection of its own.
// At a scale other than 1 the picture is the whole 1440 by 900 viewport scaled by it.
boost::asio::awaitable<Result<std::string>> snapshot(std::uint16_t port, std::string host,
                                                     std::uint8_t quality, double scale);

// The same picture on a connection whose viewport is locked. A kept lock that the page no longer
// reports is set again first.
boost::asio::awaitable<Result<std::string>> snapshot(Cdp& page, PageLock lock,
                                                     PictureOptions options);

}  // namespace merxel
