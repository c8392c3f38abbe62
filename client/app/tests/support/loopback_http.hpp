#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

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

// A WebSocket client for /events.
class EventSocket {
 public:
  // Returns null (after recording the HTTP status) when the upgrade is refused.
  static std::unique_ptr<EventSocket> open(std::uint16_t port, const std::string& target,
                                           int* refused_status = nullptr);
  ~EventSocket();
  // The next text frame, or empty after `bound`.
  std::string next(std::chrono::milliseconds bound = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit EventSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace merxel::test
