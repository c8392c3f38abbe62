#include "support/served_app.hpp"

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "dispatcher.hpp"

namespace merxel::test {

std::pair<int, nlohmann::json> invoke(std::uint16_t port, const std::string& token,
                                      const std::string& command, const nlohmann::json& args) {
  auto answer = http_request(
      port, "POST", "/invoke/" + command,
      {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, args.dump());
  return {answer.status, nlohmann::json::parse(answer.body, nullptr, false)};
}

struct ServedApp::Loop {
  boost::asio::io_context io;
  std::thread thread;
};

ServedApp::ServedApp(ServeOptions options) : loop_(std::make_unique<Loop>()) {
  if (options.token.empty()) options.token = kToken;
  auto s = ServeServer::start(loop_->io, app.state(), app.dispatcher(), std::move(options));
  if (!s) throw std::runtime_error(s.error().message());
  server_ = std::move(*s);
  loop_->thread = std::thread([this] { loop_->io.run(); });
}

ServedApp::~ServedApp() {
  // The application's threads end first, while the loop still runs: an event they emit posts
  // onto the loop for each /events socket, and a post that meets the loop's destruction races
  // with it. After this, nothing but the loop itself touches the loop.
  app.stop();
  loop_->io.stop();
  loop_->thread.join();
}

std::unique_ptr<EventSocket> ServedApp::events() {
  return EventSocket::open(port(), "/events?token=" + token());
}

namespace {

std::vector<std::string> command_line(std::vector<std::string> argv) {
  for (auto& a : argv) {
    if (a == "{merxel}") a = MERXEL_BIN;
  }
  return argv;
}

}  // namespace

ServeProcess::ServeProcess(const std::filesystem::path& data, const std::filesystem::path& log,
                           Options options)
    : program_(command_line(options.argv), log, [&] {
        RunOptions run{.env = options.env};
        run.env["MERXEL_DATA_DIR"] = data.string();
        run.env["MX_PLATFORM_BASE_URL"] = options.identity_url;
        run.env["MERXEL_SERVE_TOKEN"] = kToken;
        return run;
      }()) {
  auto url = program_.wait_for_line("MERXEL_URL=", std::chrono::seconds(20));
  if (!url) throw std::runtime_error("merxel serve did not start: " + program_.output());
  // http://127.0.0.1:<port>/#token=...
  std::string rest = url->substr(url->find("127.0.0.1:") + 10);
  port_ = static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
}

}  // namespace merxel::test
