// merxel-identity-dev: a local stand-in for the identity service, for development and tests.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/instant.hpp"
#include "http_server.hpp"
#include "identity_service.hpp"

namespace {

using namespace merxel;
using namespace merxel::identity_dev;

constexpr const char* kUsage =
    "Usage: merxel-identity-dev --listen 127.0.0.1:PORT --outbox FILE\n"
    "                           [--access-ttl SECONDS] [--refresh-ttl SECONDS]\n"
    "\n"
    "Answers the four identity endpoints on a loopback address (port 0 picks a free one).\n"
    "The first line printed is IDENTITY_URL=<base URL>. Each sign-in code is printed and\n"
    "appended as one JSON line {\"to\",\"code\",\"sent_at\"} to the outbox file.\n";

int usage_error(const std::string& message) {
  std::cerr << "merxel-identity-dev: " << message << "\n\n" << kUsage;
  return 2;
}

// Accepts only a whole positive number: "900" passes, while "15m", "0" and an empty text fail. On
// failure out keeps its value.
bool parse_seconds(const std::string& text, std::chrono::seconds& out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v <= 0) return false;
  out = std::chrono::seconds(v);
  return true;
}

// The outbox holds live codes: it is private to its owner from its first byte.
bool append_to_outbox(const std::string& path, const SentCode& sent) {
  // ordered_json keeps the members in the order written here; plain json would sort them by name.
  std::string line =
      nlohmann::ordered_json{
          {"to", sent.to}, {"code", sent.code}, {"sent_at", format_rfc3339(sent.sent_at)}}
          .dump() +
      "\n";
  // O_APPEND places each write at the current end of the file, and the mode is given at creation
  // so no later chmod is needed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The line goes out in a single write, and a partial write counts as failure.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace

// Exit codes are 2 for bad arguments, 1 when the address cannot be listened on, and 0 after help
// or a stop signal.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string listen_text, outbox;
  ServiceConfig config;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Every option other than help takes a value, so this test comes before the name is looked at:
    // an unknown option in last place is reported as lacking its value. A repeated option
    // overrides the earlier one.
    if (i + 1 >= args.size()) return usage_error("missing value after `" + a + "`");
    const std::string& v = args[++i];
    if (a == "--listen") {
      listen_text = v;
    } else if (a == "--outbox") {
      outbox = v;
    } else if (a == "--access-ttl") {
      if (!parse_seconds(v, config.access_ttl)) return usage_error("invalid --access-ttl");
    } else if (a == "--refresh-ttl") {
      if (!parse_seconds(v, config.refresh_ttl)) return usage_error("invalid --refresh-ttl");
    } else {
      return usage_error("unknown option `" + a + "`");
    }
  }
  if (listen_text.empty()) return usage_error("--listen is required");
  if (outbox.empty()) return usage_error("--outbox is required");
  auto where = parse_listen(listen_text);
  if (!where) return usage_error(where.error());

  // The callback refers to outbox, which is declared earlier and so outlives the service. A failed
  // append is only reported; the code stays valid and has already been printed.
  IdentityService service(config, system_now, [&outbox](const SentCode& sent) {
    std::cout << "sign-in code for " << sent.to << ": " << sent.code << std::endl;
    if (!append_to_outbox(outbox, sent)) {
      std::cerr << "merxel-identity-dev: cannot append to " << outbox << ": "
                << std::strerror(errno) << std::endl;
    }
  });

  // Declaration order matters from here on: the server is destroyed first and closes its acceptor,
  // then io drops the suspended coroutines, and the service they refer to goes last.
  boost::asio::io_context io(1);
  auto server = HttpServer::start(io, *where, service);
  if (!server) {
    std::cerr << "merxel-identity-dev: " << server.error() << std::endl;
    return 1;
  }
  // The socket is already listening, so a program that reads this line may connect at once; the
  // connection waits in the backlog until io.run. Requests are handled only in io.run, so no
  // sign-in code can be printed earlier. endl flushes, which a reader on a pipe depends on.
  std::cout << "IDENTITY_URL=" << (*server)->url() << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The accept loop always has work pending, so run returns only through this stop. Open
  // connections are dropped without waiting for their replies.
  signals.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}
