// Quitting `merxel serve` (SIGTERM) while its tasks wait on something that never answers: a
// browser being started, the keychain during a sign-in. Run under the address sanitizer:
// nothing may be touched after it is freed, and the exit status tells how the stop went.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/auth_identity_dev.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Stopping waits 5 s for the tasks; this leaves room for a busy machine on top.
constexpr auto kStopGrace = 30s;

// What a sanitizer prints when it finds a fault.
void expect_no_sanitizer_report(const std::string& output) {
  EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
}

// A `chromium` first on PATH that never answers: it notes its pid and sleeps. Killed with the
// object (it is the served application's child, reaped by whoever inherits it).
class SilentBrowser {
 public:
  explicit SilentBrowser(const fs::path& dir) : bin_(dir / "bin"), started_(dir / "started") {
    fs::create_directories(bin_);
    const fs::path script = bin_ / "chromium";
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << started_.string() << ".tmp'\nmv '"
                          << started_.string() << ".tmp' '" << started_.string()
                          << "'\nexec sleep 600\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~SilentBrowser() {
    std::ifstream in(started_);
    if (pid_t pid = 0; in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }

  std::string path_variable() const {
    const char* path = std::getenv("PATH");
    return bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  bool started_within(std::chrono::milliseconds bound) const {
    for (auto until = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (fs::exists(started_)) return true;
    }
    return false;
  }

 private:
  fs::path bin_, started_;
};

// A session bus that takes connections and never says a word, so every keychain call hangs
// in the handshake.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << socket;
    }
    address_ = "unix:path=" + socket.string();
  }
  ~SilentBus() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }

  const std::string& address() const { return address_; }
  // Takes the first connection within `bound` and keeps it open, unanswered.
  bool connected_within(std::chrono::milliseconds bound) {
    pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return false;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  std::string address_;
};

// A command sent on a connection of its own and left waiting: it is not answered before the
// application ends, which closes the connection.
class PendingCall {
 public:
  PendingCall(const test::ServeProcess& serve, const std::string& command, const json& args) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serve.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to the served application";
      return;
    }
    const std::string body = args.dump();
    const std::string request =
        "POST /invoke/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(serve.port()) +
        "\r\nAuthorization: Bearer " + test::ServeProcess::kToken +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    EXPECT_EQ(::send(socket_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~PendingCall() { ::close(socket_); }

 private:
  int socket_ = -1;
};

TEST(ShutdownServe, SigtermWhileAStartWaitsOnABrowserThatNeverAnswersEndsCleanly) {
  test::TempDir data, work;
  SilentBrowser browser(work.path());
  test::ServeProcess serve(data.path(), work / "serve.txt",
                           {.identity_url = "http://127.0.0.1:9",
                            .env = {{"PATH", browser.path_variable()}, {"MERXEL_LOG", "info"}}});
  auto [created, account] = serve.invoke("create_account", {{"platformId", 1}});
  ASSERT_EQ(created, 200) << account;

  int status = 0;
  {
    PendingCall start(serve, "embed_browser", {{"accountId", account["id"]}});
    ASSERT_TRUE(browser.started_within(20s)) << serve.output();
    status = serve.stop(kStopGrace);
  }
  // The start was cut short: every task ended within the bound and the process left normally.
  EXPECT_EQ(status, 0) << serve.output();
  expect_no_sanitizer_report(serve.output());
}

TEST(ShutdownServe, SigtermWhileASignInWaitsOnTheKeychainExitsWithoutFreeingIt) {
  test::IdentityDev dev;
  test::TempDir data, work;
  SilentBus bus(work / "bus");
  test::ServeProcess serve(
      data.path(), work / "serve.txt",
      {.identity_url = dev.url(),
       .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"MERXEL_LOG", "info"}}});
  const std::string email = "keeper@example.cn";
  ASSERT_EQ(serve.invoke("auth_send_code", {{"email", email}}).first, 200);
  const std::string code = dev.latest_code(email);
  ASSERT_EQ(code.size(), 6u);

  int status = 0;
  {
    PendingCall login(serve, "auth_login", {{"email", email}, {"code", code}});
    ASSERT_TRUE(bus.connected_within(20s)) << serve.output();
    status = serve.stop(kStopGrace);
  }
  // A keychain call cannot be cut short: the sign-in still waits after the bound, so the
  // process names it and ends on the spot rather than free the session it would finish on.
  EXPECT_EQ(status, 1) << serve.output();
  EXPECT_NE(serve.output().find("command auth_login still runs"), std::string::npos)
      << serve.output();
  expect_no_sanitizer_report(serve.output());
}

}  // namespace
}  // namespace merxel
