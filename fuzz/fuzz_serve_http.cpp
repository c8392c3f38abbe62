// Serve mode as a browser on the same machine reaches it: the real server on a loopback port,
// one connection per input carrying the input's bytes, then the end of the sending side; the
// server must answer and close within a bound. Its commands are the offline ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dispatcher.hpp"
#include "fuzz_app.hpp"
#include "fuzz_check.hpp"
#include "shell/serve.hpp"

using namespace merxel;

namespace {

// The seeds name this port in their Host lines and carry this token; without the token no
// command may run.
constexpr std::uint16_t kPort = 47311;
constexpr std::string_view kToken =
    "5e4f0c1d2b3a49687766554433221100ffeeddccbbaa99887766554433221100";

struct Server {
  fuzz::FuzzApp app;
  boost::asio::io_context io;
  Dispatcher dispatcher{app.state(), app.table()};
  std::unique_ptr<ServeServer> serve;
  std::thread loop;

  Server() {
    auto started = ServeServer::start(io, app.state(), dispatcher,
                                      {.port = kPort, .token = std::string(kToken)});
    if (!started) std::fprintf(stderr, "%s\n", started.error().message().c_str());
    fuzz::check(started.has_value(), "serve mode starts on its loopback port");
    serve = std::move(*started);
    loop = std::thread([this] {
      auto work = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Server() {
    // The server is closed on its own loop thread, then the loop ends.
    boost::asio::post(io, [this] {
      serve.reset();
      io.stop();
    });
    loop.join();
  }
};

std::unique_ptr<Server> server;

// Sends everything (as far as the server reads), ends the sending side, and reads every answer
// until the server closes. A bound that passes is a hang.
std::string exchange(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::check(fd >= 0, "a socket");
  timeval bound{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz::check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
              "serve mode accepts a connection");
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The server may answer and close before it has read everything (a body over the limit).
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
    fuzz::check(n > 0, "serve mode takes the request within 10 s");
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ECONNRESET) break;
    fuzz::check(n >= 0, "serve mode answers and closes within 10 s");
    if (n == 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_fuzz_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Started with the first input, not at initialisation: in fork mode only the worker
  // processes run inputs, and the port is theirs.
  if (server && server->app.additions() >= fuzz::kAdditionsBeforeRenewal) server.reset();
  if (!server) server = std::make_unique<Server>();
  std::string_view request(reinterpret_cast<const char*>(data), size);
  std::string answer = exchange(server->serve->port(), request);
  // Replaying one input with this set shows what the server answered.
  static const bool show = std::getenv("MERXEL_FUZZ_SHOW_ANSWERS") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", answer.c_str());
  if (request.find(kToken) == std::string_view::npos) {
    // Without the token nothing runs and no event socket opens.
    fuzz::check(answer.find(" 101 ") == std::string::npos, "no event socket without the token");
    fuzz::check(answer.find(" 200 OK\r\nContent-Type: application/json") == std::string::npos,
                "no command runs without the token");
  }
  return 0;
}
