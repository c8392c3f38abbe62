/*
 * Carries the identity service over HTTP on a loopback address. parse_listen turns text into an
 * address that start binds, and start then launches an accept loop as a coroutine on the caller's
 * io_context. Each accepted socket gets its own coroutine that reads a request, passes path and
 * body to IdentityService and writes the reply, until either side ends the connection. Nothing is
 * accepted until the io_context runs, and the service must outlive these coroutines.
 */
#include "http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>

#include "identity_service.hpp"

namespace merxel::identity_dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Makes co_await return the error code as a value next to the result instead of throwing, so a
// dropped client is handled by an ordinary test.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> answer(const http::request<http::string_body>& req,
                                         IdentityService& service) {
  Reply reply;
  std::string_view target = req.target();
  // The query is cut off before routing: "/auth/v1/refresh?x=1" gives "/auth/v1/refresh". Without
  // a '?', find returns npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  if (req.method() != http::verb::post) {
    reply = {405, envelope("method_not_allowed", "只接受 POST 请求")};
  } else {
    reply = service.handle(path, req.body());
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::server, "merxel-identity-dev");
  if (!reply.body.empty()) res.set(http::field::content_type, "application/json; charset=utf-8");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(reply.body);
  // Derives the length headers from the body, so it has to come after the body is set.
  res.prepare_payload();
  return res;
}

asio::awaitable<void> serve_connection(tcp::socket socket, IdentityService& service) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because one read may also fetch the first bytes of the next request,
  // which the following round needs.
  beast::flat_buffer buffer;
  for (;;) {
    // A client that goes quiet is dropped; it reconnects when it needs to.
    stream.expires_after(60s);
    // A Beast parser handles a single message, so each round makes a new one. The limits bound
    // what one request can make the server hold; exceeding them ends the read with an error and
    // closes the connection.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    if (read_ec) break;  // closed, timed out or malformed
    auto res = answer(parser.get(), service);
    auto [write_ec, written] = co_await http::async_write(stream, res, kAsTuple);
    if (write_ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, IdentityService& service) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    // Closing the acceptor in ~HttpServer completes the pending accept with operation_aborted,
    // which ends this loop. Other accept errors concern one attempt and the loop goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    // Detached, so a slow connection does not hold up the next accept.
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), service),
                   asio::detached);
  }
}

}  // namespace

std::expected<ListenAddress, std::string> parse_listen(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and "8080".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("expected HOST:PORT");
  std::string host(text.substr(0, colon));
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits: "80x" stops early and is refused, as are an empty port and
  // 70000.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::unexpected("invalid port `" + std::string(port_text) + "`");
  }
  // make_address reads only IP literals and resolves no names, so this one name is mapped by hand;
  // the brackets are removed below for the same reason.
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  beast::error_code addr_ec;
  auto address = asio::ip::make_address(host, addr_ec);
  if (addr_ec || !address.is_loopback()) {
    return std::unexpected("only loopback addresses may be listened on, not `" + host + "`");
  }
  return ListenAddress{.host = address.to_string(), .port = static_cast<std::uint16_t>(port)};
}

struct HttpServer::Impl {
  explicit Impl(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    asio::io_context& io, const ListenAddress& where, IdentityService& service) {
  auto impl = std::make_unique<Impl>(io);
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(where.host, ec), where.port);
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  // Set before bind, where it takes effect; it lets a restarted server bind again while old
  // connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected("cannot listen on " + where.host + ":" + std::to_string(where.port) +
                           ": " + ec.message());
  // The coroutine keeps a reference to the acceptor. It stays valid when impl is moved below,
  // since only the pointer moves and not the Impl.
  asio::co_spawn(io, accept_loop(impl->acceptor, service), asio::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::url() const {
  // Asks the socket rather than the requested address, so a port of 0 shows up as the one the
  // system picked.
  auto ep = impl_->acceptor.local_endpoint();
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(ep.port());
}

}  // namespace merxel::identity_dev
