#pragma once

#include <cstdint>
#include <optional>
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

// The same picture on a connection whose viewport is locked: `picture_clip`, then `capture`.
boost::asio::awaitable<Result<std::string>> snapshot(Cdp& page, PageLock lock,
                                                     PictureOptions options);

// The part of the page a picture covers, in CSS pixels from the top left, and its scale.
struct PictureClip {
  double width = 0;
  double height = 0;
  double scale = 1;
};

// The first step of a picture at `scale`: nothing at scale 1 (the picture is the viewport as it
// is); otherwise the viewport the page reports, which costs a round trip. A kept lock that the
// page no longer reports is set again first.
boost::asio::awaitable<Result<std::optional<PictureClip>>> picture_clip(Cdp& page, PageLock lock,
                                                                        double scale);

// The second step: the JPEG picture of the clip, as Base64 text.
boost::asio::awaitable<Result<std::string>> capture(Cdp& page, std::uint8_t quality,
                                                    std::optional<PictureClip> clip);

}  // namespace merxel
