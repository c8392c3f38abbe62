#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace merxel::test {

// A scriptable HTTP server on 127.0.0.1 for the cases the real identity service cannot
// produce: a fixed raw response (any status, headers, charset, body), a peer that reads the
// request and never answers, one whose answer breaks off (it sends a head and part of a body
// promised longer, then closes), and the same over TLS with a self-signed certificate.
class LoopbackServer {
 public:
  enum class Mode { Respond, Stall, CutOff };

  struct Tls {
    std::string cert_pem;
    std::string key_pem;
  };

  // `raw_response` is sent as is after each request ("HTTP/1.1 200 OK\r\n..."); CutOff closes
  // the connection right after it.
  LoopbackServer(Mode mode, std::string raw_response = "", const Tls* tls = nullptr);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const;  // http:// or https://127.0.0.1:<port>
  // Every request received so far, head and body as sent.
  std::vector<std::string> requests() const;
  int connections() const { return connections_; }
  // TLS handshakes that resumed a session the server had given out before.
  int resumed() const { return resumed_; }

  // A response with the given status line tail, content type and body.
  static std::string response(const std::string& status, const std::string& content_type,
                              const std::string& body);

 private:
  void accept_loop();
  void serve(int fd);

  Mode mode_;
  std::string raw_response_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> resumed_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A self-signed certificate for 127.0.0.1 (subject alternative name IP:127.0.0.1), made with
// OpenSSL at test time.
LoopbackServer::Tls make_self_signed_localhost();

}  // namespace merxel::test
