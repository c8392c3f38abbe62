#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "events.hpp"
#include "shell/serve_http.hpp"

namespace merxel::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The socket's side of its EventQueue: the writer sleeps on `signal` until a push wakes it.
// `woken` is touched only on the loop, so a wake that comes while the writer is busy is not
// lost.
struct Receiver {
  EventQueue queue;
  asio::steady_timer signal;
  bool woken = false;
  Receiver(asio::any_io_executor ex, std::size_t max_bytes)
      : queue(max_bytes), signal(ex, asio::steady_timer::time_point::max()) {}
};

}  // namespace

asio::awaitable<void> run_events(beast::tcp_stream stream, http::request<http::empty_body> req,
                                 EventBus& events, Connection& connection,
                                 std::size_t max_queued_bytes) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  connection.close = [&ws] {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  };
  // The websocket stream has its own timeout system, so the tcp_stream's is turned off.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(64 * 1024);
  auto [aec] = co_await ws.async_accept(req, use_tuple);
  if (aec) co_return;

  auto ex = co_await asio::this_coro::executor;
  auto receiver = std::make_shared<Receiver>(ex, max_queued_bytes);
  std::weak_ptr<Receiver> weak = receiver;
  auto listener = [weak, ex](const std::string& name, const Json& payload) {
    auto r = weak.lock();
    if (!r) return;
    Json frame = Json::object();
    frame["event"] = name;
    frame["payload"] = payload;
    // One wake per empty queue: the loop never holds more than one post per socket.
    if (!r->queue.push(name, dump_json(frame))) return;
    asio::post(ex, [weak] {
      if (auto r = weak.lock()) {
        r->woken = true;
        r->signal.cancel();
      }
    });
  };
  // Ends the subscription however the session ends: also when the loop is torn down with
  // this coroutine still suspended, after which posting to it would reach a dead loop.
  struct Subscription {
    EventBus& bus;
    int id;
    ~Subscription() { bus.unsubscribe(id); }
  } sub{events, events.subscribe(std::move(listener))};

  auto reader = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, use_tuple);
      (void)n;
      if (ec) co_return;
      buf.consume(buf.size());
    }
  };
  // One delivery in flight at a time; whatever piles up meanwhile waits in the queue.
  auto writer = [&]() -> asio::awaitable<void> {
    ws.text(true);
    for (;;) {
      receiver->woken = false;
      while (auto text = receiver->queue.pop()) {
        auto [ec, n] = co_await ws.async_write(asio::buffer(*text), use_tuple);
        (void)n;
        if (ec) co_return;
      }
      if (receiver->queue.overflowed()) {
        // Further behind than the bound: the page reconnects and starts from now, instead of
        // carrying on with a gap it cannot see.
        // (Closed outright: a close handshake would wait behind the very writes that stall.)
        connection.close();
        co_return;
      }
      if (receiver->woken) continue;
      receiver->signal.expires_at(asio::steady_timer::time_point::max());
      co_await receiver->signal.async_wait(use_tuple);
    }
  };
  co_await (reader() || writer());
}

}  // namespace merxel::serve
