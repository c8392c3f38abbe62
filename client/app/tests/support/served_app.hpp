#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/serve.hpp"
#include "support/auth_process.hpp"
#include "support/loopback_http.hpp"
#include "support/test_app.hpp"

namespace merxel::test {

// One command through serve mode's HTTP door on a fresh connection: the status and the parsed
// body (a discarded JSON value when the body is not JSON).
std::pair<int, nlohmann::json> invoke(std::uint16_t port, const std::string& token,
                                      const std::string& command,
                                      const nlohmann::json& args = nlohmann::json::object());

// The application in serve mode inside the test's process: the real setup (TestApp), command
// table, dispatcher and server, the server's loop on a thread of its own. Streams still running
// at the end are stopped.
class ServedApp {
 public:
  static constexpr const char* kToken = "served-app-token";

  // `options.token` empty: kToken.
  explicit ServedApp(ServeOptions options = {});
  ~ServedApp();
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  std::uint16_t port() const { return server_->port(); }
  const ServeServer& server() const { return *server_; }
  const std::string& token() const { return server_->token(); }
  std::pair<int, nlohmann::json> invoke(const std::string& command,
                                        const nlohmann::json& args = nlohmann::json::object()) {
    return test::invoke(port(), token(), command, args);
  }
  // The /events socket, with the token.
  std::unique_ptr<EventSocket> events();

  TestApp app;

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<ServeServer> server_;
};

// `merxel serve` as a child process on a data directory, its output in `log`; `argv` may wrap
// the program (the "{merxel}" entry stands for the executable). Stopped and reaped with the
// object.
class ServeProcess {
 public:
  static constexpr const char* kToken = "serve-process-token";

  struct Options {
    std::string identity_url;
    // The command line; "{merxel}" is replaced by the executable.
    std::vector<std::string> argv = {"{merxel}", "serve"};
    std::map<std::string, std::optional<std::string>> env;
  };

  ServeProcess(const std::filesystem::path& data, const std::filesystem::path& log,
               Options options);

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return program_.pid(); }
  std::pair<int, nlohmann::json> invoke(const std::string& command,
                                        const nlohmann::json& args = nlohmann::json::object()) {
    return test::invoke(port_, kToken, command, args);
  }
  // Stops it now (SIGTERM; SIGKILL once `grace` has passed); its exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    return program_.stop(grace);
  }
  std::string output() const { return program_.output(); }

 private:
  BackgroundProgram program_;
  std::uint16_t port_ = 0;
};

}  // namespace merxel::test
