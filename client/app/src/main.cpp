#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "application.hpp"
#include "browser/health_kind.hpp"
#include "event_catalogue.hpp"
#include "setup.hpp"
#include "shell/run_window.hpp"
#include "shell/serve.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: merxel [serve [--listen 127.0.0.1:PORT]] | --help | --version\n"
    "\n"
#ifdef MERXEL_HAS_WINDOW
    "  merxel                 open the Merxel window\n"
#endif
    "  merxel serve           serve the page and its commands on loopback HTTP; the first\n"
    "                         line printed is MERXEL_URL=<address with its token>\n"
    "  --listen ADDR          where serve mode listens (127.0.0.1:PORT or localhost:PORT;\n"
    "                         port 0, the default, picks a free one)\n"
    "  --help                 show this text\n"
    "  --version              print the version\n"
    "\n"
    "Environment: MERXEL_DATA_DIR (data directory), MERXEL_LOG (log level, default error),\n"
    "MERXEL_SERVE_TOKEN (fixed serve-mode token), MX_PLATFORM_BASE_URL (identity service).\n";

int usage_error(const std::string& message) {
  std::cerr << "merxel: " << message << "\n\n" << kUsage;
  return 2;
}

int run_serve(merxel::ServeOptions options) {
  merxel::install_logging();
  auto app = merxel::Application::create();
  if (!app) {
    std::cerr << app.error().message() << "\n";
    return 1;
  }
  // Made after the application and so destroyed before it: the loop's connections still hold
  // on to the state's event bus when they are destroyed.
  boost::asio::io_context io(1);
  if (const char* token = std::getenv("MERXEL_SERVE_TOKEN"); token && *token) {
    options.token = token;
  }
  auto server =
      merxel::ServeServer::start(io, (*app)->state(), (*app)->dispatcher(), std::move(options));
  if (!server) {
    std::cerr << "Merxel启动失败: " << server.error().message() << "\n";
    return 1;
  }
  (*app)->start();
  // Signals are caught before the address is printed: whoever reads the line may stop us
  // right away.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::cout << "MERXEL_URL=" << (*server)->url() << std::endl;
  io.run();
  // The tasks end while the loop is still there to take what they post (an answer, an event);
  // the loop is not run again, so nothing of it is delivered.
  (*app)->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
#ifdef MERXEL_HAS_WINDOW
    return merxel::run_window();
#else
    return usage_error("this build has no window; use `merxel serve`");
#endif
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << MERXEL_VERSION << "\n";
    return 0;
  }
  // Not in the usage text: the contract test compares these lists with the page's command
  // and event maps, its health kinds and its error codes.
  if (args[0] == "--list-commands") {
    for (const auto& name : merxel::build_command_table().names()) std::cout << name << "\n";
    return 0;
  }
  if (args[0] == "--list-events") {
    for (const auto& name : merxel::event_names()) std::cout << name << "\n";
    return 0;
  }
  if (args[0] == "--list-health-kinds") {
    for (const auto kind : merxel::values_of<merxel::HealthKind>()) {
      std::cout << merxel::name_of(kind) << "\n";
    }
    return 0;
  }
  if (args[0] == "--list-error-codes") {
    for (const auto code : merxel::kErrorCodes) std::cout << code.name() << "\n";
    return 0;
  }
  if (args[0] != "serve") return usage_error("unknown option `" + args[0] + "`");

  merxel::ServeOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--listen" && i + 1 < args.size()) {
      auto parsed = merxel::parse_listen(args[++i]);
      if (!parsed) return usage_error(parsed.error().message());
      options = *parsed;
    } else {
      return usage_error("unknown option `" + args[i] + "`");
    }
  }
  return run_serve(options);
}
