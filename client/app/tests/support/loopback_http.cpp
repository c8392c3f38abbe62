#include "support/loopback_http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <utility>

namespace merxel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers,
                        const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  EXPECT_FALSE(ec) << ec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  http::read(stream, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  HttpAnswer answer;
  const auto& res = parser.get();
  answer.status = static_cast<int>(res.result_int());
  answer.body = res.body();
  for (const auto& f : res) answer.headers[std::string(f.name_string())] = std::string(f.value());
  return answer;
}

struct EventSocket::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  // A read that outlived its caller's bound stays under way for the next call: cancelling a
  // websocket read would leave the stream unusable.
  bool reading = false;
  beast::flat_buffer buffer;
  std::optional<std::string> frame;
};

EventSocket::EventSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventSocket::~EventSocket() {
  beast::error_code ec;
  if (impl_->reading) {
    beast::get_lowest_layer(impl_->ws).cancel();
    impl_->io.restart();
    impl_->io.run();
    return;  // the stream is unusable for a close handshake now; the socket just closes
  }
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(2));
  impl_->ws.close(websocket::close_code::normal, ec);
}

std::unique_ptr<EventSocket> EventSocket::open(std::uint16_t port, const std::string& target,
                                               int* refused_status) {
  auto impl = std::make_unique<Impl>();
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  websocket::response_type res;
  impl->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  if (ec) {
    if (refused_status) *refused_status = static_cast<int>(res.result_int());
    return nullptr;
  }
  lowest.expires_never();
  return std::unique_ptr<EventSocket>(new EventSocket(std::move(impl)));
}

std::string EventSocket::next(std::chrono::milliseconds bound) {
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->ws.async_read(impl_->buffer, [impl = impl_.get()](beast::error_code ec, std::size_t) {
      impl->reading = false;
      impl->frame = ec ? std::string() : beast::buffers_to_string(impl->buffer.data());
      impl->buffer.clear();
    });
  }
  impl_->io.restart();
  impl_->io.run_for(bound);
  return std::exchange(impl_->frame, std::nullopt).value_or("");
}

}  // namespace merxel::test
