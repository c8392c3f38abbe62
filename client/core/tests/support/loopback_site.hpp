#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace merxel::test {

// A web site on 127.0.0.1 for a real browser, on a thread of its own: one request per
// connection, each answered by the function it was given.
class LoopbackSite {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  using Answer = std::function<Response(const Request&)>;

  explicit LoopbackSite(Answer answer) : answer_(std::move(answer)) {
    namespace asio = boost::asio;
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackSite() {
    io_.stop();
    thread_.join();
    acceptor_.reset();
  }
  LoopbackSite(const LoopbackSite&) = delete;
  LoopbackSite& operator=(const LoopbackSite&) = delete;

  // Set on every request the answer sees: the caller's address.
  static constexpr const char* kPeerField = "X-Loopback-Peer";

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An HTML answer with the headers every fixture page shares.
  static Response html(const Request& request) {
    namespace http = boost::beast::http;
    Response r(http::status::ok, request.version());
    r.keep_alive(false);
    r.set(http::field::content_type, "text/html; charset=utf-8");
    r.set(http::field::cache_control, "no-store");
    return r;
  }

  // The caller's address as plain text, as a proxy check's address answers it.
  static Response caller_address(const Request& request) {
    Response r = html(request);
    r.set(boost::beast::http::field::content_type, "text/plain");
    r.body() = std::string(request[kPeerField]) + "\n";
    return r;
  }

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace beast = boost::beast;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    Request request;
    stream.expires_after(std::chrono::seconds(10));
    if (auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, tuple); ec) {
      co_return;
    }
    // The answer may depend on who asked (a site that tells its caller's address).
    beast::error_code peer_ec;
    auto peer = stream.socket().remote_endpoint(peer_ec);
    if (!peer_ec) request.set(kPeerField, peer.address().to_string());
    Response response = answer_(request);
    response.prepare_payload();
    co_await beast::http::async_write(stream, response, tuple);
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

  boost::asio::awaitable<void> accept_loop() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(tuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  Answer answer_;
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace merxel::test
