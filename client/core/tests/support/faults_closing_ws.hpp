#pragma once

#include <atomic>
#include <cstdint>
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
#include <boost/beast/websocket.hpp>

namespace merxel::test {

// A WebSocket endpoint on 127.0.0.1 that completes every opening handshake and ends the
// connection at once, before any message: with a closing handshake (a page that is torn down
// as it is attached) or by dropping the TCP connection (a process that dies right then).
class ClosingWebSocket {
 public:
  enum class How { CloseFrame, Drop };

  explicit ClosingWebSocket(How how) : how_(how) {
    namespace asio = boost::asio;
    acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ClosingWebSocket() {
    io_.stop();
    thread_.join();
    acceptor_.reset();
  }
  ClosingWebSocket(const ClosingWebSocket&) = delete;
  ClosingWebSocket& operator=(const ClosingWebSocket&) = delete;

  std::string ws_url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/CLOSING";
  }
  // Opening handshakes completed so far.
  int handshakes() const { return handshakes_.load(); }

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    if (auto [ec] = co_await ws.async_accept(tuple); ec) co_return;
    ++handshakes_;
    if (how_ == How::CloseFrame) {
      beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
      co_await ws.async_close(websocket::close_code::going_away, tuple);
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  boost::asio::awaitable<void> accept_loop() {
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(tuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  How how_;
  std::atomic<int> handshakes_{0};
  boost::asio::io_context io_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace merxel::test
