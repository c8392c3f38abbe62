#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_error.hpp"
#include "events.hpp"

namespace boost::asio {
class io_context;
}

namespace merxel {

class Dispatcher;
struct AppState;

// The codes of serve mode's own answers and failures, beside the text of each. Every answer
// that is not a command's result is `{error, code}`.
// How much a client may hold of the server. Tests shorten the times.
struct ServeLimits {
  // Open connections; at the cap, the oldest one that never showed the token is closed.
  std::size_t max_connections = 64;
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_timeout{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading an allowed request's body; writing an answer.
  std::chrono::milliseconds io_timeout{30'000};
  // After a refusal, what the client still sends is read and thrown away for at most this
  // long and this much, so it reads the answer instead of a reset connection.
  std::chrono::milliseconds drain_time{2'000};
  std::size_t drain_bytes = 4 << 20;
  // Waiting before the next accept after one failed (out of descriptors, say).
  std::chrono::milliseconds accept_pause{200};
  // Undelivered events per /events socket.
  std::size_t max_queued_event_bytes = kEventQueueBytes;
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free one
  std::string token;       // empty: a random one
  ServeLimits limits{};
};

// Serve mode: the page and its commands over loopback HTTP, for a browser on the same
// machine and for end-to-end tests. Runs on the io_context it is given (the main loop).
// Nothing of a request is read past its header before the header is allowed.
// Every thread that emits events must have ended before that io_context is destroyed: each
// /events socket posts the events onto it, and a post cannot meet its destruction safely.
class ServeServer {
 public:
  static Result<std::unique_ptr<ServeServer>> start(boost::asio::io_context& io, AppState& state,
                                                    Dispatcher& dispatcher, ServeOptions options);
  ~ServeServer();

  std::uint16_t port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/#token=<token>"
  std::string url() const;
  // Connections open now (read on the server's loop).
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit ServeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses "--listen" values: "127.0.0.1:PORT", "localhost:PORT" or a bare port. Anything that
// is not loopback is refused (`serve.bad_listen`).
Result<ServeOptions> parse_listen(const std::string& value);

}  // namespace merxel
