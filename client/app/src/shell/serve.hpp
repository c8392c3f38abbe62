#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace merxel {

class Dispatcher;
struct AppState;

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  std::string token;       // empty: a random one
};

// Serve mode: the page and its commands over loopback HTTP, for a browser on the same
// machine and for end-to-end tests. Runs on the io_context it is given (the main loop).
class ServeServer {
 public:
  static std::expected<std::unique_ptr<ServeServer>, std::string> start(
      boost::asio::io_context& io, AppState& state, Dispatcher& dispatcher, ServeOptions options);
  ~ServeServer();

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/#token=<token>"
  std::string url() const;

  struct Impl;

 private:
  explicit ServeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses "--listen" values: "127.0.0.1:PORT", "localhost:PORT" or a bare port. Anything that
// is not loopback is refused.
std::expected<ServeOptions, std::string> parse_listen(const std::string& value);

// 32 random bytes as hex.
std::string random_token();

}  // namespace merxel
