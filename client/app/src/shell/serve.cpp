#include "shell/serve.hpp"

#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <deque>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/json.hpp"
#include "dispatcher.hpp"
#include "shell/assets.hpp"

namespace merxel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr std::size_t kMaxQueuedEvents = 1024;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Resolves the dispatcher's callback back on the connection's loop.
template <typename Token>
auto async_dispatch(Dispatcher& d, asio::any_io_executor ex, std::string name,
                    nlohmann::json args, Token&& token) {
  return asio::async_initiate<Token, void(Reply)>(
      [&d, ex](auto handler, std::string name, nlohmann::json args) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        d.dispatch(name, std::move(args), [h, ex](Reply reply) {
          asio::post(ex, [h, reply = std::move(reply)]() mutable { (*h)(std::move(reply)); });
        });
      },
      token, std::move(name), std::move(args));
}

std::string query_param(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      return std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

struct ServeServer::Impl {
  asio::io_context& io;
  AppState& state;
  Dispatcher& dispatcher;
  tcp::acceptor acceptor;
  std::string token;
  std::uint16_t port = 0;

  Impl(asio::io_context& io_, AppState& s, Dispatcher& d)
      : io(io_), state(s), dispatcher(d), acceptor(io_) {}

  bool host_ok(std::string_view host) const {
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }
  bool origin_ok(std::string_view origin) const {
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(io, session(beast::tcp_stream(std::move(socket))), asio::detached);
    }
  }

  using Response = http::response<http::string_body>;

  static Response json_response(unsigned version, http::status status, const std::string& body,
                                bool keep_alive) {
    Response res{status, version};
    res.set(http::field::content_type, "application/json; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(keep_alive);
    res.body() = body;
    res.prepare_payload();
    return res;
  }
  static Response error_response(unsigned version, http::status status, const std::string& message,
                                 bool keep_alive) {
    nlohmann::json j = {{"error", message}};
    return json_response(version, status, dump_json(j), keep_alive);
  }

  asio::awaitable<void> session(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      parser.header_limit(16 * 1024);
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      (void)n;
      if (ec == http::error::body_limit) {
        auto res = error_response(11, http::status::payload_too_large, "request body over 1 MiB",
                                  false);
        co_await http::async_write(stream, res, use_tuple);
        break;
      }
      if (ec) break;
      auto& req = parser.get();

      if (websocket::is_upgrade(req)) {
        if (auto res = check_request(req, /*events=*/true)) {
          co_await http::async_write(stream, *res, use_tuple);
          break;
        }
        co_await events_session(std::move(stream), parser.release());
        co_return;
      }

      Response res = co_await handle(req);
      stream.expires_after(kIdleTimeout);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Host and Origin stop other web pages (DNS rebinding, cross-site requests) from reaching
  // the commands; the token stops other local users and programs.
  std::optional<Response> check_request(const http::request<http::string_body>& req, bool events) {
    bool ka = req.keep_alive();
    if (!host_ok(req[http::field::host])) {
      return error_response(req.version(), http::status::forbidden, "host not allowed", false);
    }
    if (req.find(http::field::origin) != req.end() && !origin_ok(req[http::field::origin])) {
      return error_response(req.version(), http::status::forbidden, "origin not allowed", false);
    }
    std::string_view target = req.target();
    bool invoke = target.starts_with("/invoke/");
    if (!invoke && !events) return std::nullopt;
    std::string given;
    if (events) {
      if (!target.starts_with("/events")) {
        return error_response(req.version(), http::status::not_found, "not found", false);
      }
      given = query_param(target, "token");
    } else {
      std::string_view auth = req[http::field::authorization];
      if (auth.starts_with("Bearer ")) given = std::string(auth.substr(7));
    }
    if (!equal_constant_time(given, token)) {
      return error_response(req.version(), http::status::unauthorized, "missing or wrong token", ka);
    }
    return std::nullopt;
  }

  asio::awaitable<Response> handle(const http::request<http::string_body>& req) {
    if (auto denied = check_request(req, false)) co_return std::move(*denied);
    bool ka = req.keep_alive();
    std::string_view target = req.target();
    if (target.starts_with("/invoke/")) {
      if (req.method() != http::verb::post) {
        co_return error_response(req.version(), http::status::method_not_allowed,
                                 "use POST for commands", ka);
      }
      std::string name(target.substr(8));
      nlohmann::json args = nlohmann::json::object();
      if (!req.body().empty()) {
        auto parsed = parse_json(req.body(), {.max_bytes = kMaxBody, .max_depth = 128});
        if (!parsed) {
          co_return error_response(req.version(), http::status::bad_request,
                                   "request body: " + parsed.error(), ka);
        }
        if (!parsed->is_object()) {
          co_return error_response(req.version(), http::status::bad_request,
                                   "request body: expected a JSON object", ka);
        }
        args = std::move(*parsed);
      }
      Reply reply = co_await async_dispatch(dispatcher, io.get_executor(), std::move(name),
                                            std::move(args), asio::use_awaitable);
      if (reply) co_return json_response(req.version(), http::status::ok, dump_json(*reply), ka);
      auto status = reply.error().kind == CommandError::Kind::UnknownCommand
                        ? http::status::not_found
                        : http::status::bad_request;
      co_return error_response(req.version(), status, reply.error().message, ka);
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      co_return error_response(req.version(), http::status::method_not_allowed, "not allowed", ka);
    }
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    const Asset* asset = find_asset(path);
    if (!asset) co_return error_response(req.version(), http::status::not_found, "not found", ka);
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, asset->mime);
    res.keep_alive(ka);
    std::string_view accept = req[http::field::accept_encoding];
    if (accept.find("gzip") != std::string_view::npos) {
      res.set(http::field::content_encoding, "gzip");
      res.body() = std::string(asset->gzip);
    } else {
      res.body() = gunzip(asset->gzip);
    }
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    co_return res;
  }

  // One socket of native events: every emitted event becomes one text frame.
  asio::awaitable<void> events_session(beast::tcp_stream stream,
                                       http::request<http::string_body> req) {
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // The websocket stream has its own timeout system, so the tcp_stream's is turned off.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(64 * 1024);
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec) co_return;

    auto ex = co_await asio::this_coro::executor;
    struct Queue {
      std::deque<std::string> frames;
      asio::steady_timer signal;
      bool closed = false;
      explicit Queue(asio::any_io_executor e) : signal(e, asio::steady_timer::time_point::max()) {}
    };
    auto queue = std::make_shared<Queue>(ex);
    std::weak_ptr<Queue> weak = queue;
    auto listener = [weak, ex](const std::string& name, const Json& payload) {
      Json frame = Json::object();
      frame["event"] = name;
      frame["payload"] = payload;
      asio::post(ex, [weak, text = dump_json(frame)]() mutable {
        auto q = weak.lock();
        if (!q || q->closed) return;
        // A slow reader loses the oldest frames rather than growing memory without bound.
        if (q->frames.size() >= kMaxQueuedEvents) q->frames.pop_front();
        q->frames.push_back(std::move(text));
        q->signal.cancel();
      });
    };
    // Ends the subscription however the session ends: also when the loop is torn down with
    // this coroutine still suspended, after which posting to it would reach a dead loop.
    struct Subscription {
      EventBus& bus;
      int id;
      ~Subscription() { bus.unsubscribe(id); }
    } sub{state.events, state.events.subscribe(std::move(listener))};

    auto reader = [&]() -> asio::awaitable<void> {
      beast::flat_buffer buf;
      for (;;) {
        auto [ec, n] = co_await ws.async_read(buf, use_tuple);
        (void)n;
        if (ec) co_return;
        buf.consume(buf.size());
      }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      ws.text(true);
      for (;;) {
        while (!queue->frames.empty()) {
          std::string text = std::move(queue->frames.front());
          queue->frames.pop_front();
          auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
          (void)n;
          if (ec) co_return;
        }
        queue->signal.expires_at(asio::steady_timer::time_point::max());
        co_await queue->signal.async_wait(use_tuple);
      }
    };
    co_await (reader() || writer());
    queue->closed = true;
  }
};

ServeServer::ServeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServeServer::~ServeServer() {
  if (impl_) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  }
}

std::uint16_t ServeServer::port() const { return impl_->port; }
const std::string& ServeServer::token() const { return impl_->token; }
std::string ServeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

std::expected<std::unique_ptr<ServeServer>, std::string> ServeServer::start(
    asio::io_context& io, AppState& state, Dispatcher& dispatcher, ServeOptions options) {
  auto impl = std::make_unique<Impl>(io, state, dispatcher);
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec || !address.is_loopback()) return std::unexpected("only loopback addresses may be served");
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on " + options.host + ":" +
                                 std::to_string(options.port) + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->token = options.token.empty() ? random_token() : options.token;
  auto* raw = impl.get();
  asio::co_spawn(io, raw->accept_loop(), asio::detached);
  return std::unique_ptr<ServeServer>(new ServeServer(std::move(impl)));
}

std::expected<ServeOptions, std::string> parse_listen(const std::string& value) {
  ServeOptions o;
  std::string_view port_text = value;
  if (auto colon = value.rfind(':'); colon != std::string::npos) {
    o.host = value.substr(0, colon);
    port_text = std::string_view(value).substr(colon + 1);
  }
  if (o.host != "127.0.0.1" && o.host != "localhost") {
    return std::unexpected("--listen accepts only 127.0.0.1:PORT or localhost:PORT");
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected("--listen: invalid port `" + std::string(port_text) + "`");
  }
  o.port = static_cast<std::uint16_t>(port);
  return o;
}

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace merxel
