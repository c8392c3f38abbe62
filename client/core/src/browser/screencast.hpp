#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "browser/viewport.hpp"
#include "common/app_error.hpp"

namespace merxel {

struct ScreencastOptions {
  int quality = 48;
  int max_width = 1200;
  int max_height = 750;
  // The page's layout while it streams, in CSS pixels: the size its window is given.
  int width = kViewportWidth;
  int height = kViewportHeight;
};

// The longest the stream waits for the browser before it looks again whether it is to stop.
inline constexpr std::chrono::milliseconds kScreencastReadTick{120};

// Receives each frame's Base64 JPEG text as the browser sent it.
using FrameSink = std::function<void(std::string_view frame)>;

// What the stream makes of one message from the browser.
struct ScreencastMessage {
  enum class Kind { Other, StartFailed, Frame };
  Kind kind = Kind::Other;
  // StartFailed: the browser's description.
  std::string error;
  // Frame: the session id its acknowledgement returns.
  std::int64_t session = 0;
  // Frame: its Base64 JPEG inside the message; none when it carries no picture.
  const std::string* data = nullptr;
};

// Reads one message while the start request `start_id` is outstanding or answered: its failed
// answer, a frame, or anything else (skipped).
ScreencastMessage read_screencast_message(const nlohmann::json& message, std::uint64_t start_id);

// Streams the host's page on the port, laid out in a window of the options' size (see
// `size_window`), until the coroutine it runs in is cancelled (success:
// the browser is told to stop; seen within one read tick, also when that coroutine records its
// cancellation only) or the connection or the browser fails (the error). It turns off that
// coroutine's throwing on cancellation. Every frame is acknowledged before
// it is handed to `on_frame`, so the browser is already producing the next one; frames without
// data are acknowledged only.
boost::asio::awaitable<Status> screencast(std::uint16_t port, std::string host,
                                          ScreencastOptions options, FrameSink on_frame);

}  // namespace merxel
