/*
 * Plays a browser's debugging endpoint with one background thread, whose io_context runs a
 * coroutine for each connection. A connection takes the current mode when it starts and then keeps
 * silent, sends junk, answers one HTTP request or becomes a WebSocket session. A session records
 * each message, hands it to the script and carries out the actions the script queued. Test threads
 * change settings and read the record under one mutex, and follow progress through atomic
 * counters.
 */
#include "support/cdp_fake_devtools.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace merxel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {
// With this token an operation returns its error code as the first element of a tuple instead of
// throwing, so each step below checks ec itself.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
}

struct FakeDevTools::Impl {
  // Before the io_context: the coroutines it destroys last count on their way out.
  std::atomic<int> open{0};
  // Counts completed handshakes and never falls, unlike open.
  std::atomic<int> sessions{0};
  // Upgrade requests taken on, and those whose session has ended.
  std::atomic<int> upgrades{0};
  std::atomic<int> upgrades_ended{0};
  std::atomic<int> http_requests{0};

  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;

  // Guards the fields below, which test threads write or read while the io thread uses them.
  mutable std::mutex mutex;
  Mode mode = Mode::DevTools;
  std::string json_list = "[]";
  std::string json_version = "{}";
  std::chrono::milliseconds http_delay{0};
  Script script;
  std::vector<std::string> received;
};

namespace {

// Tied to a scope, so the count also falls when a suspended coroutine is destroyed rather than run
// to its end.
struct Counted {
  std::atomic<int>& counter;
  explicit Counted(std::atomic<int>& c) : counter(c) { ++counter; }
  ~Counted() { --counter; }
};

// Counts on the way out, whichever way that is.
struct CountedAtEnd {
  std::atomic<int>& counter;
  ~CountedAtEnd() { ++counter; }
};

// Stream and request are taken by value so that the coroutine's frame owns them while it is
// suspended.
asio::awaitable<void> serve_websocket(FakeDevTools::Impl* impl, beast::tcp_stream stream,
                                      http::request<http::string_body> request) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // Allows messages up to 256 MiB (256 × 1,048,576 bytes), well above Beast's default limit; a
  // larger one fails the read and ends the session.
  ws.read_message_max(256u << 20);
  if (auto [ec] = co_await ws.async_accept(request, tuple); ec) co_return;
  ++impl->sessions;
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tuple);
    if (ec) co_return;
    std::string message = beast::buffers_to_string(buffer.data());
    FakeDevTools::Script script;
    {
      std::lock_guard lock(impl->mutex);
      impl->received.push_back(message);
      // The script is copied here and called after the lock is released. It may therefore call
      // setters or received(), which take the same non-recursive mutex, without a deadlock.
      script = impl->script;
    }
    FakePeer peer;
    if (script) script(message, peer);
    // The actions run strictly one after another, in the order peer gives them, since a WebSocket
    // stream allows only one write at a time. Without a script there is nothing to send and the
    // message is merely recorded.
    for (auto& action : peer.take()) {
      switch (action.kind) {
        case FakePeer::Kind::Text:
        case FakePeer::Kind::Binary: {
          ws.text(action.kind == FakePeer::Kind::Text);
          auto [wec, written] = co_await ws.async_write(asio::buffer(action.data), tuple);
          if (wec) co_return;
          break;
        }
        case FakePeer::Kind::Ping: {
          auto [pec] = co_await ws.async_ping({}, tuple);
          if (pec) co_return;
          break;
        }
        case FakePeer::Kind::Close: {
          // Goes through the WebSocket closing handshake, so the client sees an orderly end.
          co_await ws.async_close(websocket::close_code::normal, tuple);
          co_return;
        }
        case FakePeer::Kind::Drop: {
          beast::error_code ignored;
          // Closes the TCP socket with no close frame, so to the client the connection simply
          // breaks.
          beast::get_lowest_layer(ws).socket().close(ignored);
          co_return;
        }
      }
    }
  }
}

asio::awaitable<void> serve(FakeDevTools::Impl* impl, tcp::socket socket) {
  Counted counted(impl->open);
  FakeDevTools::Mode mode;
  std::chrono::milliseconds delay;
  {
    // Mode and delay are fixed here for the whole connection; a later change affects only
    // connections that start after it.
    std::lock_guard lock(impl->mutex);
    mode = impl->mode;
    delay = impl->http_delay;
  }
  if (mode == FakeDevTools::Mode::Silent) {
    // Holds the connection until the client gives up.
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
      if (ec) co_return;
    }
  }
  if (mode == FakeDevTools::Mode::Garbage) {
    static const std::string junk = "\x16\x03\x01 these bytes are not HTTP \x00\xff\r\n\r\n";
    // Sent without reading a request first; the socket closes when the coroutine ends.
    co_await asio::async_write(socket, asio::buffer(junk), tuple);
    co_return;
  }

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  if (auto [ec, n] = co_await http::async_read(stream, buffer, request, tuple); ec) co_return;
  // In PlainHttp mode an upgrade request falls through and gets the ordinary HTML page with status
  // 200.
  if (mode == FakeDevTools::Mode::DevTools && websocket::is_upgrade(request)) {
    // Counted before the handshake's answer lets the client go on, and at the end after the
    // last message the session can read, whichever way it ends.
    ++impl->upgrades;
    CountedAtEnd ended{impl->upgrades_ended};
    co_await serve_websocket(impl, std::move(stream), std::move(request));
    co_return;
  }
  ++impl->http_requests;
  if (delay.count() > 0) {
    asio::steady_timer pause(stream.get_executor(), delay);
    // Suspends this connection only; the thread goes on serving the others.
    co_await pause.async_wait(tuple);
  }
  http::response<http::string_body> response(http::status::ok, request.version());
  response.keep_alive(false);
  if (mode == FakeDevTools::Mode::PlainHttp) {
    response.set(http::field::content_type, "text/html");
    response.body() = "<html><body>hello</body></html>";
  } else {
    // Held only while the reply is copied into the response. The block contains no co_await, so
    // the mutex is never kept across a suspension.
    std::lock_guard lock(impl->mutex);
    response.set(http::field::content_type, "application/json");
    std::string_view target = request.target();
    if (target == "/json/list" || target == "/json") {
      response.body() = impl->json_list;
    } else if (target == "/json/version") {
      response.body() = impl->json_version;
    } else {
      response.result(http::status::not_found);
      response.body() = "unknown target";
    }
  }
  // Derives Content-Length from the body, so it has to come after the body is set.
  response.prepare_payload();
  co_await http::async_write(stream, response, tuple);
  beast::error_code ignored;
  // Ends the sending side only, which tells the client the reply is complete while its own close
  // can still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Waits for the client to close so that "open connections" counts only its side.
  char sink[256];
  for (;;) {
    auto [ec, n] = co_await stream.socket().async_read_some(asio::buffer(sink), tuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> accept_loop(FakeDevTools::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor->async_accept(tuple);
    if (ec) co_return;
    // Spawned rather than awaited, so the next client is accepted while this one is being served.
    asio::co_spawn(impl->io, serve(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

// The port is bound and read before the thread starts, so it is known once the constructor
// returns. The accept loop is queued first as well, because run() would return at once with no
// work pending.
FakeDevTools::FakeDevTools() : impl_(std::make_unique<Impl>()) {
  impl_->acceptor.emplace(impl_->io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  port_ = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(impl_->io, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeDevTools::~FakeDevTools() {
  // Makes run() return even with coroutines still suspended. Only after the join is it sound to
  // destroy Impl, which frees those coroutines from this thread.
  impl_->io.stop();
  impl_->thread.join();
  impl_->acceptor.reset();
  impl_.reset();
}

std::string FakeDevTools::ws_url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeDevTools::set_mode(Mode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = mode;
}

void FakeDevTools::set_json_list(std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->json_list = std::move(body);
}

void FakeDevTools::set_json_version(std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->json_version = std::move(body);
}

void FakeDevTools::set_http_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_delay = delay;
}

// Sessions fetch the script anew for each message, so a replacement also reaches sessions already
// open.
void FakeDevTools::on_message(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

std::vector<std::string> FakeDevTools::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

int FakeDevTools::open_connections() const {
  return impl_->open.load();
}
int FakeDevTools::websocket_sessions() const {
  return impl_->sessions.load();
}
int FakeDevTools::http_requests() const {
  return impl_->http_requests.load();
}

namespace {

template <typename Done>
bool wait_until(std::chrono::milliseconds bound, Done done) {
  auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the clock, so a bound of zero still succeeds when it already
  // holds. With a bound of 25 ms the tests fall at about 0, 10, 20 and 30 ms, and the last one
  // gives up.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool FakeDevTools::wait_all_closed(std::chrono::milliseconds bound) const {
  return wait_until(bound, [&] { return impl_->open.load() == 0; });
}

// Ignores plain HTTP connections, and returns true at once if no upgrade has been taken on.
bool FakeDevTools::wait_websockets_ended(std::chrono::milliseconds bound) const {
  return wait_until(bound, [&] { return impl_->upgrades_ended.load() == impl_->upgrades.load(); });
}

std::string page_entry(const std::string& url, const std::string& title,
                       const std::optional<std::string>& ws, const std::string& type) {
  nlohmann::json entry = {
      {"description", ""}, {"id", "X"}, {"title", title}, {"type", type}, {"url", url}};
  // Without an address the key is left out altogether, not set to null.
  if (ws) entry["webSocketDebuggerUrl"] = *ws;
  return entry.dump();
}

void make_profile_browser(FakeDevTools& fake, const std::string& profile) {
  std::filesystem::create_directories(profile);
  // Writes the port on the first line and the browser's path on the second, for example "9222" and
  // "/devtools/browser/B". The temporary stream closes at the end of this statement, so the file
  // is complete before the version reply is set to the same path.
  std::ofstream(profile + "/DevToolsActivePort") << fake.port() << "\n/devtools/browser/B";
  fake.set_json_version(R"({"webSocketDebuggerUrl":")" + fake.ws_url("/devtools/browser/B") +
                        R"("})");
}

}  // namespace merxel::test
