#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/auth_loopback_server.hpp"
#include "support/auth_process.hpp"

namespace merxel::test {

// Waits (bounded) until 127.0.0.1:`port` accepts connections.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds bound = std::chrono::seconds(10));

// A real proxy server from the distribution on a free port of 127.0.0.1, started in the
// foreground with its files in `dir`; it leaves for the sites from `exit_address` (another
// loopback address), so a site can tell it was reached through the proxy. Stopped and reaped
// when it goes.
class ProxyServer {
 public:
  struct Credentials {
    std::string username;
    std::string password;
  };

  // Host names that resolve to 127.0.0.1 inside the proxy alone (through libnss-wrapper): a
  // browser skips its proxy for loopback, but a page it loads by such a name can only have
  // come through the proxy.
  using LocalNames = std::vector<std::string>;

  // tinyproxy: HTTP, with Basic authentication when `credentials` are given; on `port` when
  // given (a proxy started again where the accounts expect it), else on a free one.
  static std::unique_ptr<ProxyServer> tinyproxy(const std::filesystem::path& dir,
                                                std::optional<Credentials> credentials,
                                                std::string exit_address = "127.0.0.2",
                                                const LocalNames& names = {},
                                                std::uint16_t port = 0);
  // stunnel: TLS with `tls`'s certificate in front of `backend`, which stays the caller's to
  // keep running; the `https` scheme of a proxy. Leaves where `backend` leaves.
  static std::unique_ptr<ProxyServer> stunnel(const std::filesystem::path& dir,
                                              const ProxyServer& backend,
                                              const LoopbackServer::Tls& tls);
  // microsocks: SOCKS5 without authentication; it resolves the names it is asked for.
  static std::unique_ptr<ProxyServer> microsocks(const std::filesystem::path& dir,
                                                 std::string exit_address = "127.0.0.3",
                                                 const LocalNames& names = {});

  std::uint16_t port() const { return port_; }
  const std::string& exit_address() const { return exit_address_; }
  std::string output() const { return program_->output(); }
  // Ends the server now; connections to its port are refused from then on.
  void stop() { program_->stop(); }

 private:
  ProxyServer(std::uint16_t port, std::string exit_address,
              std::unique_ptr<BackgroundProgram> program)
      : port_(port), exit_address_(std::move(exit_address)), program_(std::move(program)) {}

  std::uint16_t port_;
  std::string exit_address_;
  std::unique_ptr<BackgroundProgram> program_;
};

// A port of 127.0.0.1 that accepts connections (the kernel completes them) but never reads or
// answers: a proxy that hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Waits (bounded) until someone has connected; false when nobody has.
  bool called(std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace merxel::test
