#include "browser/devtools_http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace merxel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
// A page list or version answer is a few KiB; anything near this is not DevTools.
constexpr std::uint64_t kBodyLimit = 8u << 20;

asio::awaitable<std::optional<std::string>> get(std::uint16_t port, std::string path,
                                                std::chrono::milliseconds timeout) {
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One expiry covers connect, write and read: the stream closes itself when it passes.
  stream.expires_after(timeout);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  if (auto [ec] = co_await stream.async_connect(endpoint, token); ec) co_return std::nullopt;

  http::request<http::empty_body> request(http::verb::get, path, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (auto [ec, n] = co_await http::async_write(stream, request, token); ec) {
    co_return std::nullopt;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, token); ec) {
    co_return std::nullopt;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return parser.release().body();
}

}  // namespace

asio::awaitable<std::optional<std::string>> devtools_get(std::uint16_t port, std::string path,
                                                         std::chrono::milliseconds timeout) {
  // The stream's time-out fires on its own handler; on a runtime of several threads it must
  // not run beside the read it ends, so the whole request runs on a strand.
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, get(port, std::move(path), timeout),
                                    asio::use_awaitable);
}

bool is_devtools_address_on(std::string_view ws_url, std::uint16_t port) {
  const std::string at = ":" + std::to_string(port) + "/";
  for (std::string_view host : {"ws://127.0.0.1", "ws://[::1]"}) {
    if (ws_url.starts_with(host) && ws_url.substr(host.size()).starts_with(at)) return true;
  }
  return false;
}

}  // namespace merxel
