/*
 * Takes JPEG pictures of a page over DevTools in two steps: `picture_clip` settles the region,
 * asking the page for its layout only when the scale is not 1, and `capture` turns that region
 * into Base64 text. Both `snapshot` overloads go through these steps; the one given a port first
 * opens a locked connection. An error at any step ends the picture and reaches the caller.
 */
#include "browser/snapshot.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The viewport the layout metrics report, as an object; empty when they report none.
json reported_viewport(const json& metrics) {
  if (!metrics.is_object()) return json::object();
  // `layoutViewport` is read only when the CSS-pixel member is missing or not an object.
  for (const char* key : {"cssLayoutViewport", "layoutViewport"}) {
    if (auto it = metrics.find(key); it != metrics.end() && it->is_object()) return *it;
  }
  return json::object();
}

double number_or(const json& object, const char* key, double fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

asio::awaitable<Result<std::optional<PictureClip>>> picture_clip(Cdp& page, PageLock lock,
                                                                 double scale) {
  if (std::abs(scale - 1.0) <= std::numeric_limits<double>::epsilon()) {
    co_return std::optional<PictureClip>();
  }
  auto metrics = co_await page.call("Page.getLayoutMetrics", json::object());
  if (!metrics) co_return fail(metrics.error());
  json viewport = reported_viewport(*metrics);
  // A size the page does not report becomes 1440 or 900, which also passes the lock check below.
  const PictureClip clip{.width = number_or(viewport, "clientWidth", kViewportWidth),
                         .height = number_or(viewport, "clientHeight", kViewportHeight),
                         .scale = scale};
  if (lock == PageLock::Kept && !shows_locked_viewport(clip.width, clip.height)) {
    if (auto relocked = co_await relock_viewport(page); !relocked) co_return fail(relocked.error());
    // Measures again after the relock. Passing `JustSet` skips the check, so this recurses at most
    // once even if the page still reports another size.
    co_return co_await picture_clip(page, PageLock::JustSet, scale);
  }
  co_return clip;
}

asio::awaitable<Result<std::string>> capture(Cdp& page, std::uint8_t quality,
                                             std::optional<PictureClip> clip) {
  json params = {{"format", "jpeg"}, {"quality", quality}, {"captureBeyondViewport", false}};
  if (clip) {
    json region = json::object();
    region["x"] = 0.0;
    region["y"] = 0.0;
    region["width"] = clip->width;
    region["height"] = clip->height;
    // At scale 0.5 a 1440 by 900 clip gives a 720 by 450 picture, as the lock's device scale
    // factor is 1.
    region["scale"] = clip->scale;
    params["clip"] = std::move(region);
  }
  auto shot = co_await page.call("Page.captureScreenshot", std::move(params));
  if (!shot) co_return fail(shot.error());
  if (shot->is_object()) {
    if (auto data = shot->find("data"); data != shot->end() && data->is_string()) {
      co_return std::move(data->get_ref<std::string&>());
    }
  }
  co_return fail(AppError::browser("截图未返回数据"));
}

asio::awaitable<Result<std::string>> snapshot(std::uint16_t port, std::string host,
                                              std::uint8_t quality, double scale) {
  auto cdp = co_await open_locked_page(port, std::move(host));
  if (!cdp) co_return fail(cdp.error());
  // Awaited here because the connection lives in this coroutine's frame and must outlast the
  // capture.
  co_return co_await snapshot(*cdp, PageLock::JustSet, {.quality = quality, .scale = scale});
}

asio::awaitable<Result<std::string>> snapshot(Cdp& page, PageLock lock, PictureOptions options) {
  auto clip = co_await picture_clip(page, lock, options.scale);
  if (!clip) co_return fail(clip.error());
  co_return co_await capture(page, options.quality, *clip);
}

}  // namespace merxel
