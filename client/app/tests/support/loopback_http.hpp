#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace merxel::test {

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One HTTP/1.1 request to 127.0.0.1:port on a fresh connection; headers are sent as given
// (a "Host" entry replaces the default one). Fails the test on a socket error.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::map<std::string, std::string>& headers = {},
                        const std::string& body = "");

// A plain TCP peer for the front door's edge cases: it sends exactly the bytes it is told to
// (half a header, a header without its body, a body the server did not want) and reads what
// comes back, each step bounded.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);  // connects; fails the test when it cannot
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Writes all of `bytes`; false when the connection broke (reset, broken pipe) on the way.
  bool send(std::string_view bytes);
  // One whole response (head and Content-Length body); empty when none arrived in `bound`.
  std::string read_response(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Whether the server closed the connection within `bound` (anything it sent is dropped).
  bool closed_within(std::chrono::milliseconds bound);

 private:
  int fd_ = -1;
  std::string pending_;
};

// The status code of a raw response ("HTTP/1.1 413 ..." → 413); 0 when there is none.
int status_of(std::string_view response);

// A WebSocket client for /events.
class EventSocket {
 public:
  // Returns null (after recording the HTTP status) when the upgrade is refused.
  static std::unique_ptr<EventSocket> open(std::uint16_t port, const std::string& target,
                                           int* refused_status = nullptr);
  ~EventSocket();
  // The next text frame, or empty after `bound`.
  std::string next(std::chrono::milliseconds bound = std::chrono::seconds(5));
  // Whether the server has ended the socket (seen by a `next` that came back empty).
  bool ended() const;

  struct Impl;

 private:
  explicit EventSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace merxel::test
