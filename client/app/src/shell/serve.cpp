#include "shell/serve.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <list>

#include "app_state.hpp"
#include "common/secure_random.hpp"
#include "shell/serve_http.hpp"

namespace merxel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using serve::Connection;
using serve::Gate;
using serve::Response;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxHeader = 16 * 1024;

// The open connections, oldest first. Touched only on the server's loop; shared with the
// sessions, whose frames may outlive the server when the loop is torn down.
struct Registry {
  std::list<std::shared_ptr<Connection>> open;
  std::atomic<std::size_t> count{0};

  // Makes room for one more under `cap` by closing the oldest connection that never showed
  // the token, so strangers can never lock the page out. False when every connection is
  // trusted: then the newcomer is the one turned away.
  bool make_room(std::size_t cap) {
    if (open.size() < cap) return true;
    auto stranger = std::ranges::find_if(open, [](const auto& c) { return !c->trusted; });
    if (stranger == open.end()) return false;
    auto victim = *stranger;
    forget(victim.get());
    if (victim->close) victim->close();
    return true;
  }
  void add(std::shared_ptr<Connection> c) {
    open.push_back(std::move(c));
    count = open.size();
  }
  void forget(const Connection* c) {
    open.remove_if([c](const auto& p) { return p.get() == c; });
    count = open.size();
  }
};

// Leaves the registry however the session ends.
struct Membership {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Connection> connection;
  ~Membership() { registry->forget(connection.get()); }
};

void close_socket(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// The client sent something that is not HTTP, as opposed to sending nothing (more).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct ServeServer::Impl {
  asio::io_context& io;
  AppState& state;
  Dispatcher& dispatcher;
  ServeLimits limits;
  tcp::acceptor acceptor;
  Gate gate;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();

  Impl(asio::io_context& io_, AppState& s, Dispatcher& d, ServeLimits l)
      : io(io_), state(s), dispatcher(d), limits(l), acceptor(io_) {}

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(io);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, typically: retrying at once would spin the only I/O thread.
        spdlog::warn("serve: accept failed: {}", ec.message());
        pause.expires_after(limits.accept_pause);
        auto [pec] = co_await pause.async_wait(use_tuple);
        if (pec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (!registry->make_room(limits.max_connections)) {
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto connection = std::make_shared<Connection>();
      registry->add(connection);
      asio::co_spawn(io, session(beast::tcp_stream(std::move(socket)), connection), asio::detached);
    }
  }

  // Answers a request that goes no further, then reads and throws away what the client is
  // still sending before closing: closing with unread data resets the connection, and a
  // client still writing its request would see the reset instead of the answer.
  asio::awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               Response res) {
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(limits.io_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    (void)wn;
    if (wec) {
      close_socket(stream);
      co_return;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer.clear();
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    stream.expires_after(limits.drain_time);
    while (drained < limits.drain_bytes) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) break;
      drained += n;
    }
    close_socket(stream);
  }

  // Waits for the next request on a kept-alive connection: true once a byte of it is there.
  asio::awaitable<bool> await_next_request(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    if (buffer.size() > 0) co_return true;
    stream.expires_after(limits.idle_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kMaxHeader), use_tuple);
    if (ec) co_return false;
    buffer.commit(n);
    co_return true;
  }

  asio::awaitable<void> session(beast::tcp_stream stream, std::shared_ptr<Connection> connection) {
    Membership membership{registry, connection};
    connection->close = [&stream] { close_socket(stream); };
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      if (!first && !co_await await_next_request(stream, buffer)) break;

      // The header alone, against its own deadline: a client that trickles or stops halfway
      // holds a connection for no longer than this.
      http::request_parser<http::empty_body> head;
      head.header_limit(kMaxHeader);
      head.body_limit(boost::none);  // judged below, once the header is allowed
      stream.expires_after(limits.header_timeout);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, head, use_tuple);
      (void)hn;
      if (hec == http::error::header_limit) {
        co_await refuse(stream, buffer,
                        serve::error_response(11, http::status::request_header_fields_too_large,
                                              "request header too large",
                                              error_code::kServeTooLarge.name(), false));
        co_return;
      }
      if (hec && is_malformed(hec)) {
        co_await refuse(stream, buffer,
                        serve::error_response(11, http::status::bad_request, "malformed request",
                                              error_code::kServeBadRequest.name(), false));
        co_return;
      }
      if (hec) break;  // closed, reset, or out of time
      const serve::Header& header = head.get().base();
      if (auto denied = gate.check(header)) {
        co_await refuse(stream, buffer, std::move(*denied));
        co_return;
      }
      const Gate::Door door = Gate::door_of(header);
      if (door != Gate::Door::File) connection->trusted = true;
      if (door == Gate::Door::Events) {
        co_await serve::run_events(std::move(stream), head.release(), state.events, *connection,
                                   limits.max_queued_event_bytes);
        co_return;
      }
      if (auto length = head.content_length(); length && *length > serve::kMaxBody) {
        co_await refuse(stream, buffer, too_large(header.version()));
        co_return;
      }

      http::request_parser<http::string_body> whole(std::move(head));
      whole.body_limit(serve::kMaxBody);  // a chunked body has no length to judge up front
      stream.expires_after(limits.io_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, whole, use_tuple);
      (void)bn;
      if (bec == http::error::body_limit) {
        co_await refuse(stream, buffer, too_large(whole.get().version()));
        co_return;
      }
      if (bec) break;

      const auto& req = whole.get();
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      Response res;
      if (door == Gate::Door::Invoke) {
        res = co_await serve::answer_invoke(dispatcher, req);
      } else {
        res = serve::answer_file(req);
      }
      stream.expires_after(limits.io_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wn;
      if (wec || !res.keep_alive()) break;
    }
    close_socket(stream);
  }

  static Response too_large(unsigned version) {
    return serve::error_response(version, http::status::payload_too_large,
                                 "request body over 1 MiB", error_code::kServeTooLarge.name(),
                                 false);
  }
};

ServeServer::ServeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServeServer::~ServeServer() {
  if (impl_) {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  }
}

std::uint16_t ServeServer::port() const {
  return impl_->gate.port;
}
const std::string& ServeServer::token() const {
  return impl_->gate.token;
}
std::string ServeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/#token=" + token();
}
std::size_t ServeServer::open_connections() const {
  return impl_->registry->count;
}

namespace {

std::unexpected<AppError> cannot_listen(std::string message) {
  return fail(AppError::plain(error_code::kServeCannotListen, std::move(message)));
}

}  // namespace

Result<std::unique_ptr<ServeServer>> ServeServer::start(asio::io_context& io, AppState& state,
                                                        Dispatcher& dispatcher,
                                                        ServeOptions options) {
  auto impl = std::make_unique<Impl>(io, state, dispatcher, options.limits);
  beast::error_code ec;
  auto address =
      asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec || !address.is_loopback()) return cannot_listen("only loopback addresses may be served");
  tcp::endpoint endpoint(address, options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return cannot_listen("cannot listen on " + options.host + ":" + std::to_string(options.port) +
                         ": " + ec.message());
  }
  impl->gate.port = impl->acceptor.local_endpoint().port();
  try {
    impl->gate.token = options.token.empty() ? random_hex(32) : options.token;
  } catch (const std::exception& e) {
    return cannot_listen(std::string("cannot make a token: ") + e.what());
  }
  auto* raw = impl.get();
  asio::co_spawn(io, raw->accept_loop(), asio::detached);
  return std::unique_ptr<ServeServer>(new ServeServer(std::move(impl)));
}

Result<ServeOptions> parse_listen(const std::string& value) {
  auto refused = [](std::string message) {
    return fail(AppError::plain(error_code::kServeBadListen, std::move(message)));
  };
  ServeOptions o;
  std::string_view port_text = value;
  if (auto colon = value.rfind(':'); colon != std::string::npos) {
    o.host = value.substr(0, colon);
    port_text = std::string_view(value).substr(colon + 1);
  }
  if (o.host != "127.0.0.1" && o.host != "localhost") {
    return refused("--listen accepts only 127.0.0.1:PORT or localhost:PORT");
  }
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    return refused("--listen: invalid port `" + std::string(port_text) + "`");
  }
  o.port = static_cast<std::uint16_t>(port);
  return o;
}

}  // namespace merxel
