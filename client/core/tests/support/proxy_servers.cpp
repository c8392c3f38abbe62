/*
 * Writes configuration files for real proxy programs, starts them on loopback ports and hands back
 * objects that own the processes. Each starter settles its port first, passes it to the program
 * and polls it until a connection succeeds; if none does in time, it throws with the program's
 * output. A separate listener binds its own port and leaves connections in the kernel's queue,
 * which lets a test play a proxy that hangs.
 */
#include "support/proxy_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "browser/launch.hpp"

namespace merxel::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

std::uint16_t free_port() {
  auto port = pick_free_port();
  if (!port) throw std::runtime_error("no free port: " + port.error().display());
  return *port;
}

// The proxy's own resolver, which alone knows `names`.
RunOptions resolving(const std::filesystem::path& dir, const ProxyServer::LocalNames& names) {
  // With no names, no hosts file is written and no library is preloaded.
  if (names.empty()) return {};
  const auto hosts = dir / "hosts";
  {
    std::ofstream out(hosts);
    for (const auto& name : names) out << "127.0.0.1 " << name << "\n";
  }
  // LD_PRELOAD puts nss_wrapper in front of the C library's host lookups, and NSS_WRAPPER_HOSTS
  // points it at the file just written.
  return {.env = {{"NSS_WRAPPER_HOSTS", hosts.string()}, {"LD_PRELOAD", "libnss_wrapper.so"}}};
}

}  // namespace

bool wait_listening(std::uint16_t port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Each attempt takes a fresh socket, because the state of a socket after a failed connect is
    // unspecified.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    // Checked after an attempt, so even a bound of zero tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::unique_ptr<ProxyServer> ProxyServer::tinyproxy(const std::filesystem::path& dir,
                                                    std::optional<Credentials> credentials,
                                                    std::string exit_address,
                                                    const LocalNames& names, std::uint16_t port) {
  if (port == 0) port = free_port();
  const auto config = dir / "tinyproxy.conf";
  {
    // The enclosing block closes the stream before the program starts, so tinyproxy reads a
    // complete file.
    std::ofstream out(config);
    // Listen is the address tinyproxy accepts on, Bind the one its outgoing connections leave
    // from.
    out << "Port " << port << "\nListen 127.0.0.1\nBind " << exit_address
        << "\nTimeout 30\nMaxClients 50\nLogLevel Info\n";
    if (credentials) {
      out << "BasicAuth " << credentials->username << " " << credentials->password << "\n";
    }
  }
  auto program = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()}, dir / "tinyproxy.log",
      resolving(dir, names));
  // Until the return below, the local pointer owns the process object, so a throw here destroys
  // it.
  if (!wait_listening(port)) {
    throw std::runtime_error("tinyproxy did not listen: " + program->output());
  }
  // The constructor is private and out of make_unique's reach, hence the plain new.
  return std::unique_ptr<ProxyServer>(new ProxyServer(port, exit_address, std::move(program)));
}

std::unique_ptr<ProxyServer> ProxyServer::stunnel(const std::filesystem::path& dir,
                                                  const ProxyServer& backend,
                                                  const LoopbackServer::Tls& tls) {
  const std::uint16_t port = free_port();
  const auto cert = dir / "stunnel-cert.pem";
  const auto key = dir / "stunnel-key.pem";
  // The temporary stream closes at the end of its statement, so the file is complete before
  // stunnel reads it.
  std::ofstream(cert) << tls.cert_pem;
  std::ofstream(key) << tls.key_pem;
  // This has to follow the write: permissions throws for a path that does not exist.
  std::filesystem::permissions(
      key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto config = dir / "stunnel.conf";
  {
    std::ofstream out(config);
    // No pid file: the test owns the process and stops it itself.
    out << "foreground = yes\npid =\ndebug = 5\n[proxy]\naccept = 127.0.0.1:" << port
        << "\nconnect = 127.0.0.1:" << backend.port() << "\ncert = " << cert.string()
        << "\nkey = " << key.string() << "\n";
  }
  auto program = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"stunnel4", config.string()}, dir / "stunnel.log");
  if (!wait_listening(port)) {
    throw std::runtime_error("stunnel did not listen: " + program->output());
  }
  return std::unique_ptr<ProxyServer>(
      new ProxyServer(port, backend.exit_address(), std::move(program)));
}

std::unique_ptr<ProxyServer> ProxyServer::microsocks(const std::filesystem::path& dir,
                                                     std::string exit_address,
                                                     const LocalNames& names) {
  const std::uint16_t port = free_port();
  // The -b option is the address microsocks binds for its outgoing connections.
  auto program = std::make_unique<BackgroundProgram>(
      std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-b",
                               exit_address},
      dir / "microsocks.log", resolving(dir, names));
  if (!wait_listening(port)) {
    throw std::runtime_error("microsocks did not listen: " + program->output());
  }
  return std::unique_ptr<ProxyServer>(new ProxyServer(port, exit_address, std::move(program)));
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a port; getsockname below reads the choice back into the same
  // structure.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

bool SilentListener::called(std::chrono::milliseconds bound) const {
  // A connection waiting to be accepted makes the listening socket readable.
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  // poll gives 0 on a timeout and -1 on an error, and both read as false. Nothing accepts the
  // connection, so asking again does not use it up.
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace merxel::test
