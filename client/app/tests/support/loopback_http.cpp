#include "support/loopback_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  // Set before the caller's headers because `set` replaces a field of the same name: the later
  // value wins.
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Derives Content-Length from the body after the caller's headers are in, so a length that
  // disagrees with the body has to be sent through RawClient.
  req.prepare_payload();
  http::write(stream, req, ec);
  EXPECT_FALSE(ec) << ec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes; a larger body ends the read with an error, which fails the test.
  parser.body_limit(64 << 20);
  http::read(stream, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  HttpAnswer answer;
  const auto& res = parser.get();
  answer.status = static_cast<int>(res.result_int());
  answer.body = res.body();
  // Names keep the case the server sent, so lookups are case-sensitive; of a repeated field only
  // the last value stays.
  for (const auto& f : res) answer.headers[std::string(f.name_string())] = std::string(f.value());
  return answer;
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a broken connection come back as an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part of the bytes; the rest goes out in the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Reads what is there within `until`: false on end of stream, error or time-out.
bool read_some(int fd, std::string& into, std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Must come before poll, for which a negative timeout means waiting without end.
  if (left.count() <= 0) return false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[64 * 1024];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The deadline is fixed once, so a server that trickles bytes cannot stretch it. On a time-out the
// partial response stays in `pending_` for a later call.
std::string RawClient::read_response(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending_.substr(0, end);
      // Field names may come in any case, so the search runs on a lowercased copy while the caller
      // gets the original bytes.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto at = head.find("content-length:"); at != std::string::npos) {
        // 15 is the length of "content-length:", and stoul skips the space after it. Without the
        // field the length stays 0 and the response ends at the blank line.
        length = std::stoul(head.substr(at + 15));
      }
      // With the blank line found at 40 and a length of 5, the response is complete at 40 + 4 + 5
      // = 49 bytes.
      if (pending_.size() >= end + 4 + length) {
        std::string one = pending_.substr(0, end + 4 + length);
        pending_.erase(0, one.size());
        return one;
      }
    }
    if (!read_some(fd_, pending_, until)) return {};
  }
}

bool RawClient::closed_within(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed.
    if (n <= 0) return true;
  }
}

int status_of(std::string_view response) {
  // "HTTP/1.1 413" is exactly 12 characters, with the code at offsets 9 to 11.
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

struct EventSocket::Impl {
  // Declared before `ws`, which is built on it and so has to be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  // A read that outlived its caller's bound stays under way for the next call: cancelling a
  // websocket read would leave the stream unusable.
  bool reading = false;
  bool ended = false;
  beast::flat_buffer buffer;
  std::optional<std::string> frame;
};

EventSocket::EventSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EventSocket::~EventSocket() {
  beast::error_code ec;
  // The pending handler holds a raw pointer to Impl, so the cancelled read is run to its end here,
  // before Impl goes away.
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
    // Set only when the handshake fails; a failed connect returns earlier and leaves the caller's
    // value as it was.
    if (refused_status) *refused_status = static_cast<int>(res.result_int());
    return nullptr;
  }
  // An expiry stays on the stream until changed, and would otherwise cut off the later
  // asynchronous reads.
  lowest.expires_never();
  return std::unique_ptr<EventSocket>(new EventSocket(std::move(impl)));
}

bool EventSocket::ended() const {
  return impl_->ended;
}

std::string EventSocket::next(std::chrono::milliseconds bound) {
  // Beast allows one read at a time, so a call that finds one under way just waits for it.
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->ws.async_read(impl_->buffer, [impl = impl_.get()](beast::error_code ec, std::size_t) {
      impl->reading = false;
      if (ec) impl->ended = true;
      impl->frame = ec ? std::string() : beast::buffers_to_string(impl->buffer.data());
      // The next read appends to the buffer, so it is emptied once the frame is copied out.
      impl->buffer.clear();
    });
  }
  // A context that ran out of work stays stopped, and without a restart `run_for` would return at
  // once. It returns before `bound` when the read completes.
  impl_->io.restart();
  impl_->io.run_for(bound);
  // Taking the frame out keeps it from being handed out twice.
  return std::exchange(impl_->frame, std::nullopt).value_or("");
}

}  // namespace merxel::test
