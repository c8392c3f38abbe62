#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/app_error.hpp"

namespace merxel {

struct CdpOptions {
  // Bounds the TCP connect and the WebSocket handshake together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(6);
  // Bounds the wait for a reply, counted from the end of the write.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(6);
};

// Largest DevTools message accepted (screenshots arrive as one Base64 text).
inline constexpr std::size_t kCdpMessageMax = 64u << 20;

// The JSON of one incoming text message; nothing when it is not JSON (such messages are
// skipped).
std::optional<nlohmann::json> parse_cdp_message(std::string_view text);

// What a call waiting for the reply with `id` makes of one incoming message: nothing when it is
// anything else (skipped), else the reply's "result" (JSON null when it has none) or its error
// as "<method> 失败: <message>".
std::optional<Result<nlohmann::json>> cdp_reply_outcome(nlohmann::json& message, std::uint64_t id,
                                                        std::string_view method);

// One WebSocket connection to a DevTools address, used by one task at a time for one short
// piece of work and then dropped (which closes the TCP connection). Requests carry ids 1, 2, …
// on each connection. Replies are matched by id; everything else that arrives while a call
// waits is skipped.
class Cdp {
 public:
  // Fails with "连接 CDP 失败: " and the reason, also when the peer accepts the connection
  // but does not complete the handshake in time.
  static boost::asio::awaitable<Result<Cdp>> connect(std::string ws_url, CdpOptions options = {});

  // Sends the request and waits for its reply; the reply's "result", or JSON null.
  boost::asio::awaitable<Result<nlohmann::json>> call(std::string method, nlohmann::json params);

  // Sends the request without waiting; the id it used. With a `session`, the request goes to
  // that session of a browser-level connection (one attached with `flatten`). Safe beside a
  // read of another task: writes take their turn.
  boost::asio::awaitable<Result<std::uint64_t>> send_now(std::string method, nlohmann::json params,
                                                         std::string session = {});

  // The next incoming message that is JSON text, reply or event alike. No time-out of its own.
  boost::asio::awaitable<Result<nlohmann::json>> next_value();

  // As `next_value`, but nothing when `within` passes first. The message being read is kept
  // for the next read, so the connection stays usable.
  boost::asio::awaitable<Result<std::optional<nlohmann::json>>> next_value_for(
      std::chrono::milliseconds within);

  // Ends the connection with the WebSocket closing handshake, so that everything sent before
  // reaches the peer; dropping the connection instead resets it, and a peer that still had
  // messages to send may lose the last ones it was sent. Unanswered `within`, the socket is
  // simply closed. The connection is unusable afterwards.
  boost::asio::awaitable<void> close(std::chrono::milliseconds within);

  // Whether the connection can carry no more calls: the peer ended it, a read or a write
  // failed, or it was closed. A call that only timed out leaves it usable (a late reply is
  // skipped by its id). Safe to ask from any thread.
  bool ended() const;

  Cdp(Cdp&&) noexcept;
  Cdp& operator=(Cdp&&) noexcept;
  ~Cdp();

  struct Impl;

 private:
  explicit Cdp(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace merxel
