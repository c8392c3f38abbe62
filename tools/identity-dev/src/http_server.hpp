#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace merxel::identity_dev {

class IdentityService;

// "127.0.0.1:PORT", "[::1]:PORT" or "localhost:PORT"; any other host is refused, so the
// service never listens beyond this machine.
struct ListenAddress {
  std::string host;  // an IP literal
  std::uint16_t port = 0;
};
std::expected<ListenAddress, std::string> parse_listen(std::string_view text);

// The four endpoints over HTTP/1.1 on one loopback address (port 0 picks a free one).
class HttpServer {
 public:
  static std::expected<std::unique_ptr<HttpServer>, std::string> start(boost::asio::io_context& io,
                                                                       const ListenAddress& where,
                                                                       IdentityService& service);
  ~HttpServer();

  // "http://127.0.0.1:<port>" with the port actually bound.
  std::string url() const;

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace merxel::identity_dev
