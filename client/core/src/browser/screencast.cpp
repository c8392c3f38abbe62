#include "browser/screencast.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "common/cancellation.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A browser answers a close at once; one that does not is not waited for by a stopping stream.
constexpr std::chrono::milliseconds kScreencastCloseBound{500};

bool is_reply_to(const json& message, std::uint64_t id) {
  auto it = message.find("id");
  return it != message.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == id;
}

std::string start_error(const json& error) {
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) {
      return m->get<std::string>();
    }
  }
  return "未知错误";
}

// The frame's session id as the browser wants it back; 0 when it sent none we can return.
std::int64_t session_of(const json& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("sessionId");
  if (it == params.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(value);
  }
  return it->get<std::int64_t>();
}

}  // namespace

ScreencastMessage read_screencast_message(const json& message, std::uint64_t start_id) {
  ScreencastMessage read;
  if (!message.is_object()) return read;
  if (is_reply_to(message, start_id)) {
    if (auto error = message.find("error"); error != message.end()) {
      read.kind = ScreencastMessage::Kind::StartFailed;
      read.error = start_error(*error);
    }
    return read;
  }
  auto method = message.find("method");
  if (method == message.end() || *method != "Page.screencastFrame") return read;

  static const json kNoParams;
  auto found = message.find("params");
  const json& params = found != message.end() ? *found : kNoParams;
  read.kind = ScreencastMessage::Kind::Frame;
  read.session = session_of(params);
  if (!params.is_object()) return read;
  auto data = params.find("data");
  if (data == params.end() || !data->is_string()) return read;
  const auto& frame = data->get_ref<const std::string&>();
  if (!frame.empty()) read.data = &frame;
  return read;
}

asio::awaitable<Status> screencast(std::uint16_t port, std::string host, ScreencastOptions options,
                                   FrameSink on_frame) {
  // The stream ends by its coroutine's cancellation, so a cancellation must not throw at the
  // next wait: the browser is still to be told.
  co_await asio::this_coro::throw_if_cancelled(false);
  // A cancellation handed on to an operation ends it early: that is a stop, not a failure.
  // No viewport lock: the browser undoes every lock whenever any connection that set one ends,
  // and the page would then show its window's size, not the stream's. The window's own size
  // outlasts every connection.
  auto cdp = co_await open_page(port, std::move(host));
  Status sized;
  if (!cdp) {
    sized = fail(cdp.error());
  } else {
    sized = co_await size_window(*cdp, options.width, options.height);
  }
  if (!sized) {
    const bool stopped = co_await stop_requested();
    if (stopped) co_return Status{};
    co_return fail(sized.error());
  }

  json start = {{"format", "jpeg"},
                {"quality", options.quality},
                {"maxWidth", options.max_width},
                {"maxHeight", options.max_height},
                {"everyNthFrame", 1}};
  // Nothing waits for the answer: it is recognised by its id among the frames.
  auto start_id = co_await cdp->send_now("Page.startScreencast", std::move(start));
  if (!start_id) co_return fail(start_id.error());

  for (;;) {
    const bool stop = co_await stop_requested();
    if (stop) break;
    auto next = co_await cdp->next_value_for(kScreencastReadTick);
    if (!next) {
      const bool stopped = co_await stop_requested();
      if (stopped) break;
      co_return fail(next.error());
    }
    if (!*next) continue;
    auto message = read_screencast_message(**next, *start_id);
    if (message.kind == ScreencastMessage::Kind::StartFailed) {
      co_return fail(AppError::browser("startScreencast 失败: " + message.error));
    }
    if (message.kind != ScreencastMessage::Kind::Frame) continue;
    // The browser sends the next frame only once this one is acknowledged; a failed send shows
    // up as the connection's end on the next read.
    json ack = {{"sessionId", message.session}};
    (void)co_await cdp->send_now("Page.screencastFrameAck", std::move(ack));
    if (message.data) on_frame(*message.data);
  }
  // A stop is no failure: the browser is told, without waiting for its answer. Frames sent
  // meanwhile are still unread, and dropping the connection over them would reset it and could
  // lose the stop on the way, so the connection is closed with the handshake.
  (void)co_await cdp->send_now("Page.stopScreencast", json::object());
  co_await cdp->close(kScreencastCloseBound);
  co_return Status{};
}

}  // namespace merxel
