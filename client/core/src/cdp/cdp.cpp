#include "cdp/cdp.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/async_mutex.hpp"
#include "common/json.hpp"

namespace merxel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// All state of a connection lives on one strand: a read may still be in flight from a call
// that timed out while the next call writes, and the read's completion must not race it.
struct Cdp::Impl {
  Impl(const asio::any_io_executor& ex, CdpOptions o)
      : strand(asio::make_strand(ex)), ws(strand), wake(strand), options(o) {}

  // Type-erased so that handlers bound to it carry an executor Beast can track work on.
  asio::any_io_executor strand;
  websocket::stream<beast::tcp_stream> ws;
  // Woken when a read finishes; otherwise it expires at the waiter's deadline.
  asio::steady_timer wake;
  // One write at a time: a browser-level connection is written to by the task that keeps it
  // and by whoever answers a page's dialog on one of its sessions.
  AsyncMutex writing;
  CdpOptions options;
  std::uint64_t next_id = 1;
  beast::flat_buffer buffer;
  // At most one read runs. A waiter that gives up leaves it running; the message it brings
  // is kept (in `buffer`, its outcome in `arrived`) for whoever reads next. Reading is never
  // cancelled, because a cancelled WebSocket read leaves the stream unusable.
  bool reading = false;
  std::optional<beast::error_code> arrived;
  // Set on the strand, read from anywhere: a failed read or write leaves a WebSocket stream
  // unusable.
  std::atomic<bool> ended = false;
};

namespace {

using ImplPtr = std::shared_ptr<Cdp::Impl>;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct WsAddress {
  std::string host;
  std::string port;
  std::string target;
};

std::optional<WsAddress> parse_ws_url(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  auto path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  std::string target = path_at == std::string_view::npos ? "/" : std::string(url.substr(path_at));
  if (auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target.insert(0, "/");

  WsAddress a{.host = {}, .port = "80", .target = std::move(target)};
  std::string_view rest;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    a.host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() == 1) return std::nullopt;
    a.port = rest.substr(1);
  }
  if (a.host.empty() || a.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return a;
}

AppError connect_error(const std::string& why) {
  return AppError::browser("连接 CDP 失败: " + why);
}

bool connection_ended(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::not_connected ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

AppError read_error(const beast::error_code& ec) {
  return AppError::browser(connection_ended(ec) ? "CDP 连接已断开" : ec.message());
}

void close_socket(Cdp::Impl& self) {
  self.ended = true;
  beast::error_code ignored;
  beast::get_lowest_layer(self.ws).socket().close(ignored);
}

asio::awaitable<Status> open(ImplPtr self, WsAddress addr) {
  asio::ip::tcp::resolver resolver(self->strand);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(addr.host, addr.port, use_tuple);
  if (resolve_ec) co_return fail(connect_error(resolve_ec.message()));
  auto [connect_ec, endpoint] =
      co_await beast::get_lowest_layer(self->ws).async_connect(endpoints, use_tuple);
  if (connect_ec) co_return fail(connect_error(connect_ec.message()));
  // The whole opening is bounded by the race in `open_bounded`; the WebSocket stream's own
  // timers stay off so that an idle connection is never closed under a waiting caller.
  self->ws.set_option(websocket::stream_base::timeout{
      .handshake_timeout = websocket::stream_base::none(),
      .idle_timeout = websocket::stream_base::none(),
      .keep_alive_pings = false,
  });
  self->ws.read_message_max(kCdpMessageMax);
  auto [handshake_ec] =
      co_await self->ws.async_handshake(addr.host + ":" + addr.port, addr.target, use_tuple);
  if (handshake_ec) co_return fail(connect_error(handshake_ec.message()));
  co_return Status{};
}

// A frozen browser still accepts TCP connections but never answers the handshake, so the
// opening as a whole is raced against a timer.
asio::awaitable<Status> open_bounded(ImplPtr self, WsAddress addr) {
  asio::steady_timer limit(self->strand, self->options.connect_timeout);
  auto outcome = co_await (open(self, std::move(addr)) || limit.async_wait(use_tuple));
  if (outcome.index() == 1) {
    close_socket(*self);
    co_return fail(connect_error(beast::error_code(beast::error::timeout).message()));
  }
  co_return std::get<0>(std::move(outcome));
}

void start_read(const ImplPtr& self) {
  self->reading = true;
  self->ws.async_read(self->buffer,
                      asio::bind_executor(self->strand, [self](beast::error_code ec, std::size_t) {
                        self->reading = false;
                        self->arrived = ec;
                        self->wake.cancel();
                      }));
}

enum class Wait { Arrived, Deadline, Cancelled };

asio::awaitable<Wait> await_message(ImplPtr self, SteadyClock::time_point deadline) {
  if (!self->arrived && !self->reading) start_read(self);
  while (!self->arrived) {
    self->wake.expires_at(deadline);
    auto [ec] = co_await self->wake.async_wait(use_tuple);
    if (self->arrived) break;
    if (!ec) co_return Wait::Deadline;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Wait::Cancelled;
  }
  co_return Wait::Arrived;
}

// Takes the message that arrived: its JSON, nothing when it is to be skipped (not text, not
// JSON), or the read's error.
Result<std::optional<json>> take_message(Cdp::Impl& self) {
  beast::error_code ec = *self.arrived;
  self.arrived.reset();
  if (ec) {
    self.ended = true;
    return fail(read_error(ec));
  }
  std::optional<json> value;
  if (self.ws.got_text()) {
    auto data = self.buffer.cdata();
    value = parse_cdp_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  self.buffer.consume(self.buffer.size());
  return value;
}

AppError cancelled() {
  return AppError::browser(beast::error_code(asio::error::operation_aborted).message());
}

asio::awaitable<Result<std::uint64_t>> send(ImplPtr self, const std::string& method, json params,
                                            const std::string& session = {}) {
  const std::uint64_t id = self->next_id++;
  // nlohmann::json keeps object members sorted by name: "id", "method", "params", "sessionId".
  json request = json::object();
  request["id"] = id;
  request["method"] = method;
  request["params"] = std::move(params);
  if (!session.empty()) request["sessionId"] = session;
  const std::string text = dump_json(request);

  auto writer = co_await self->writing.lock();
  self->ws.text(true);
  asio::steady_timer limit(self->strand, self->options.call_timeout);
  auto outcome =
      co_await (self->ws.async_write(asio::buffer(text), use_tuple) || limit.async_wait(use_tuple));
  if (outcome.index() == 1) {
    // A write that cannot finish means the peer stopped reading; the stream is unusable.
    close_socket(*self);
    co_return fail(AppError::browser("发送 CDP 命令失败: " +
                                     beast::error_code(beast::error::timeout).message()));
  }
  auto [ec, written] = std::get<0>(outcome);
  if (ec) {
    self->ended = true;
    co_return fail(AppError::browser("发送 CDP 命令失败: " + ec.message()));
  }
  co_return id;
}

asio::awaitable<Result<json>> call_on_strand(ImplPtr self, std::string method, json params) {
  auto id = co_await send(self, method, std::move(params));
  if (!id) co_return fail(id.error());
  const auto deadline = SteadyClock::now() + self->options.call_timeout;
  for (;;) {
    if (!self->arrived && SteadyClock::now() >= deadline) {
      co_return fail(AppError::browser(method + " 超时"));
    }
    switch (co_await await_message(self, deadline)) {
      case Wait::Deadline:
        co_return fail(AppError::browser(method + " 超时"));
      case Wait::Cancelled:
        co_return fail(cancelled());
      case Wait::Arrived:
        break;
    }
    auto message = take_message(*self);
    if (!message) co_return fail(message.error());
    if (!*message) continue;
    if (auto outcome = cdp_reply_outcome(**message, *id, method)) co_return std::move(*outcome);
  }
}

asio::awaitable<Result<std::optional<json>>> next_on_strand(ImplPtr self,
                                                            SteadyClock::time_point deadline) {
  for (;;) {
    switch (co_await await_message(self, deadline)) {
      case Wait::Deadline:
        co_return std::optional<json>{};
      case Wait::Cancelled:
        co_return fail(cancelled());
      case Wait::Arrived:
        break;
    }
    auto message = take_message(*self);
    if (!message) co_return fail(message.error());
    if (*message) co_return std::move(*message);
  }
}

asio::awaitable<void> close_on_strand(ImplPtr self, std::chrono::milliseconds within) {
  // A read still in flight keeps the stream's read side: the close waits for it to bring its
  // message, then reads and discards the rest until the peer's close.
  asio::steady_timer limit(self->strand, within);
  (void)co_await (self->ws.async_close(websocket::close_code::normal, use_tuple) ||
                  limit.async_wait(use_tuple));
  close_socket(*self);
  self->wake.cancel();
}

}  // namespace

std::optional<json> parse_cdp_message(std::string_view text) {
  auto parsed = parse_json(text, {.max_bytes = kCdpMessageMax, .max_depth = 128});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Result<json>> cdp_reply_outcome(json& message, std::uint64_t id,
                                              std::string_view method) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) {
    return std::nullopt;
  }
  if (auto error = message.find("error"); error != message.end()) {
    const json* text = nullptr;
    if (error->is_object()) {
      if (auto m = error->find("message"); m != error->end() && m->is_string()) text = &*m;
    }
    return fail(AppError::browser(std::string(method) +
                                  " 失败: " + (text ? text->get<std::string>() : "未知 CDP 错误")));
  }
  if (auto result = message.find("result"); result != message.end()) return std::move(*result);
  return json(nullptr);
}

Cdp::Cdp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Cdp::Cdp(Cdp&& other) noexcept = default;

Cdp& Cdp::operator=(Cdp&& other) noexcept {
  Cdp taken(std::move(other));
  std::swap(impl_, taken.impl_);
  return *this;
}

Cdp::~Cdp() {
  if (!impl_) return;
  // Closing the socket ends a read that may still be in flight; that read keeps the state
  // alive until its completion has run on the strand.
  auto strand = impl_->strand;
  asio::post(strand, [impl = std::move(impl_)] {
    close_socket(*impl);
    impl->wake.cancel();
  });
}

asio::awaitable<Result<Cdp>> Cdp::connect(std::string ws_url, CdpOptions options) {
  auto address = parse_ws_url(ws_url);
  if (!address) co_return fail(connect_error("unsupported WebSocket address: " + ws_url));
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor, options);
  auto opened = co_await asio::co_spawn(impl->strand, open_bounded(impl, std::move(*address)),
                                        asio::use_awaitable);
  if (!opened) co_return fail(opened.error());
  co_return Cdp(std::move(impl));
}

asio::awaitable<Result<json>> Cdp::call(std::string method, json params) {
  co_return co_await asio::co_spawn(impl_->strand,
                                    call_on_strand(impl_, std::move(method), std::move(params)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::uint64_t>> Cdp::send_now(std::string method, json params,
                                                     std::string session) {
  auto sent = [](ImplPtr self, std::string m, json p,
                 std::string s) -> asio::awaitable<Result<std::uint64_t>> {
    co_return co_await send(std::move(self), m, std::move(p), s);
  };
  co_return co_await asio::co_spawn(
      impl_->strand, sent(impl_, std::move(method), std::move(params), std::move(session)),
      asio::use_awaitable);
}

asio::awaitable<Result<json>> Cdp::next_value() {
  auto next = co_await asio::co_spawn(
      impl_->strand, next_on_strand(impl_, SteadyClock::time_point::max()), asio::use_awaitable);
  if (!next) co_return fail(next.error());
  co_return std::move(**next);
}

asio::awaitable<Result<std::optional<json>>> Cdp::next_value_for(std::chrono::milliseconds within) {
  co_return co_await asio::co_spawn(
      impl_->strand, next_on_strand(impl_, SteadyClock::now() + within), asio::use_awaitable);
}

bool Cdp::ended() const {
  return impl_->ended;
}

asio::awaitable<void> Cdp::close(std::chrono::milliseconds within) {
  co_await asio::co_spawn(impl_->strand, close_on_strand(impl_, within), asio::use_awaitable);
}

}  // namespace merxel
