// A shop's browser leaves through its account's proxy and nowhere else: in the sign-in window,
// headless and across the switches, after a change of proxy, and when the application is gone.
// The platform is reached by a name that only the proxy resolves, so a page that loads came
// through it; Chromium itself would skip a proxy for loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/launch.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "os/process.hpp"
#include "proxy/account_proxies.hpp"
#include "support/auth_log_capture.hpp"
#include "support/browser_identity_site.hpp"
#include "support/cdp_run.hpp"
#include "support/cpu_load.hpp"
#include "support/faults_browser_procs.hpp"
#include "support/fixture_platform.hpp"
#include "support/page_script.hpp"
#include "support/proxy_servers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;

constexpr const char* kShopName = "shop.merxel.test";
constexpr const char* kUser = "shop-user";
constexpr const char* kPassword = "Pr0xy-pa55-7781";

// The text of every file under /proc/<pid>/ that shows a process's arguments or environment,
// for every process that can be read.
std::string every_process_text() {
  std::string all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const char* file : {"cmdline", "environ"}) {
      std::ifstream in(entry.path() / file, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return all;
}

// A STUN server that counts what reaches it and answers nothing.
class UdpCounter {
 public:
  UdpCounter() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no UDP port on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    timeval tick{.tv_sec = 0, .tv_usec = 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    thread_ = std::thread([this] {
      char buffer[2048];
      while (!done_) {
        if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count_;
      }
    });
  }
  ~UdpCounter() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// Gathers ICE candidates against the STUN server; answers how many the page found.
std::string ice_gathering(std::uint16_t stun_port) {
  return R"((async () => {
    const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:127.0.0.1:)" +
         std::to_string(stun_port) + R"('}]});
    pc.createDataChannel('probe');
    const complete = new Promise(resolve => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      setTimeout(resolve, 4000);
    });
    await pc.setLocalDescription(await pc.createOffer());
    await complete;
    const found = pc.localDescription.sdp.split('\n').filter(l => l.startsWith('a=candidate'));
    pc.close();
    return found.length;
  })())";
}

class ProxiedBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY"))
        << "headed windows need a display: run under scripts/test-env";
    proxy = test::ProxyServer::tinyproxy(proxy_dir.path(), {{kUser, kPassword}}, "127.0.0.2",
                                         {kShopName});
    app = std::make_unique<test::TestApp>(data.path());
    std::int64_t platform_id = 0;
    {
      auto store = app->state().store.lock();
      auto added = test::add_fixture_platform(
          **store, {.site_url = shop("/"), .login_url = shop("/login"), .home_url = shop("/shop")});
      ASSERT_TRUE(added) << added.error().display();
      platform_id = *added;
    }
    auto account = app->call("create_account", {{"platformId", platform_id}});
    ASSERT_TRUE(account) << test::outcome_of(account);
    account_id = (*account)["id"];
    auto store = app->state().store.lock();
    profile = (*store)->get_account(account_id)->profile_path.value_or("");
  }

  void TearDown() override {
    if (app) {
      run_co([&]() -> asio::awaitable<bool> {
        co_await app->state().environments.stop(account_id);
        co_return true;
      }());
    }
    auto left = test::await_gone(test::profile_processes(profile), 10s);
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profile outlived the stop";
  }

  std::string shop(const std::string& path) const {
    return "http://" + std::string(kShopName) + ":" + std::to_string(site.port()) + path;
  }

  std::string call(const std::string& name, json args = json::object()) {
    args["accountId"] = account_id;
    return test::outcome_of(app->call(name, std::move(args)));
  }

  // Sets the account's exit to a local proxy, with the test's credentials when `signed`.
  Reply set_proxy(const std::string& scheme, std::uint16_t port, bool with_credentials,
                  std::optional<bool> restart_window = std::nullopt) {
    json proxy = {{"scheme", scheme}, {"host", "127.0.0.1"}, {"port", port}};
    if (with_credentials) {
      proxy["username"] = kUser;
      proxy["password"] = kPassword;
    }
    json args = {{"accountId", account_id}, {"proxy", proxy}};
    if (restart_window) args["restartWindow"] = *restart_window;
    return app->call("set_account_proxy", args);
  }

  std::uint16_t port() {
    if (!app) return last_port;
    auto store = app->state().store.lock();
    return (*store)->get_account(account_id)->debug_port.value_or(0);
  }

  std::uint32_t browser_pid() { return profile_pid(profile).value_or(0); }

  std::string browser_cmdline() { return process_cmdline(browser_pid()).value_or(""); }
  // The browser's "--proxy-server", empty without one.
  std::string proxy_switch() {
    return switch_value(browser_cmdline(), "--proxy-server").value_or("");
  }
  bool browser_has(std::string_view name) { return has_switch(browser_cmdline(), name); }

  // Sends the account's page to `path` of the shop; the browser's error for the navigation,
  // empty when the page loaded.
  std::string navigate(const std::string& path) {
    const std::uint16_t browser = port();
    const std::string host = kShopName;
    json go = {{"url", shop(path)}};
    return run_co([&]() -> asio::awaitable<std::string> {
      auto ws = co_await page_ws(browser, host);
      if (!ws) co_return "no page: " + ws.error().display();
      auto page = co_await Cdp::connect(*ws);
      if (!page) co_return page.error().display();
      auto sent = co_await page->call("Page.navigate", std::move(go));
      if (!sent) co_return sent.error().display();
      co_return sent->value("errorText", std::string());
    }());
  }

  // Loads `path` and waits until the shop has seen it and the browser shows it: the browser
  // takes the page as shown only once the answer has come back through the proxy, and a switch
  // carries what it shows.
  void visit(const std::string& path) {
    EXPECT_EQ(navigate(path), "") << path;
    EXPECT_TRUE(site.saw(path)) << path << " never reached the shop";
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (shown() != shop(path) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(shown(), shop(path));
  }

  std::string shown() { return run_co(current_url(kShopName, port())).value_or(""); }

  test::TempDir data;
  test::TempDir proxy_dir;
  test::IdentitySite site;
  std::unique_ptr<test::ProxyServer> proxy;
  std::unique_ptr<test::TestApp> app;
  std::int64_t account_id = 0;
  std::string profile;
  // The port while no application runs.
  std::uint16_t last_port = 0;
};

TEST_F(ProxiedBrowser, SignsInAndSwitchesThroughAnAuthenticatingProxyThatItNeverLeaves) {
  test::LogCapture logs;
  test::TempDir other_dir;
  auto other = test::ProxyServer::tinyproxy(other_dir.path(), {{kUser, kPassword}}, "127.0.0.4",
                                            {kShopName});
  const std::string first_server = "http://127.0.0.1:" + std::to_string(proxy->port());
  const std::string other_server = "http://127.0.0.1:" + std::to_string(other->port());
  ASSERT_EQ(test::outcome_of(set_proxy("http", proxy->port(), true)), "ok");

  // The sign-in window: the platform's page by a name only the proxy knows, and no sign-in box
  // of the browser's own in the way.
  ASSERT_EQ(call("open_login_window"), "ok");
  ASSERT_TRUE(site.signed_in()) << "the sign-in page was not asked for";
  EXPECT_EQ(proxy_switch(), first_server);
  visit("/shop?window");

  // Headless, on the same page, still through the proxy.
  ASSERT_EQ(call("embed_browser"), "ok");
  EXPECT_TRUE(browser_has("--headless"));
  EXPECT_EQ(proxy_switch(), first_server);
  EXPECT_EQ(switch_value(browser_cmdline(), "--force-webrtc-ip-handling-policy"),
            "disable_non_proxied_udp");
  EXPECT_EQ(shown(), shop("/shop?window"));
  visit("/shop?headless");

  // Another proxy for a headless browser: restarted on it at once, on the same page.
  const auto headless_pid = browser_pid();
  ASSERT_EQ(test::outcome_of(set_proxy("http", other->port(), true)), "ok");
  EXPECT_NE(browser_pid(), headless_pid);
  EXPECT_EQ(proxy_switch(), other_server);
  EXPECT_TRUE(browser_has("--headless"));
  EXPECT_EQ(shown(), shop("/shop?headless"));
  visit("/shop?other-proxy");
  EXPECT_NE(other->output().find("/shop?other-proxy"), std::string::npos) << other->output();

  // A visible window asks first: without the person's word nothing changes.
  ASSERT_EQ(call("detach_browser"), "ok");
  EXPECT_TRUE(browser_has("--app")) << "not the headless page's window: " << browser_cmdline();
  EXPECT_EQ(proxy_switch(), other_server);
  visit("/shop?app-window");
  const auto window_pid = browser_pid();
  auto refused = set_proxy("http", proxy->port(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "proxy.window_open");
  EXPECT_NE(refused.error().message.find("店铺窗口正在使用"), std::string::npos);
  EXPECT_EQ(browser_pid(), window_pid);
  {
    auto store = app->state().store.lock();
    EXPECT_EQ((*store)->get_account(account_id)->proxy->port, other->port()) << "stored anyway";
  }
  ASSERT_EQ(test::outcome_of(set_proxy("http", proxy->port(), true, true)), "ok");
  EXPECT_NE(browser_pid(), window_pid);
  EXPECT_TRUE(browser_has("--app")) << "not the same form: " << browser_cmdline();
  EXPECT_EQ(proxy_switch(), first_server);
  EXPECT_EQ(shown(), shop("/shop?app-window"));
  visit("/shop?back-on-first");
  EXPECT_TRUE(site.signed_in()) << site.ended_by();

  // The password is in no process's arguments or environment, and in no log at any level.
  EXPECT_EQ(every_process_text().find(kPassword), std::string::npos);
  EXPECT_EQ(logs.text().find(kPassword), std::string::npos);
  std::ifstream browser_log(fs::path(profile) / kBrowserLogName);
  std::stringstream browser_text;
  browser_text << browser_log.rdbuf();
  EXPECT_EQ(browser_text.str().find(kPassword), std::string::npos);

  // The proxy goes down: the pages fail, nothing goes direct.
  proxy->stop();
  const std::string error = navigate("/shop?proxy-down");
  EXPECT_NE(error.find("PROXY"), std::string::npos) << error;
  EXPECT_FALSE(site.saw("/shop?proxy-down", 2s));
}

// A change of exit while the browser is frozen, so that it does not answer in time: it runs
// all the same, on the old exit, so it restarts on the new one, and the view it is handed next
// leaves through that.
TEST_F(ProxiedBrowser, AProxyChangeWhileTheBrowserIsFrozenRestartsItOnTheNewExit) {
  test::TempDir other_dir;
  auto other = test::ProxyServer::tinyproxy(other_dir.path(), {{kUser, kPassword}}, "127.0.0.4",
                                            {kShopName});
  ASSERT_EQ(test::outcome_of(set_proxy("http", proxy->port(), true)), "ok");
  ASSERT_EQ(call("embed_browser"), "ok");
  const auto frozen = browser_pid();
  ASSERT_NE(frozen, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(frozen), SIGSTOP), 0);
  const auto changed = set_proxy("http", other->port(), true);
  // A browser left running goes on, as a busy machine's would once it catches up.
  if (test::alive(frozen)) signal_process(frozen, SIGCONT);
  ASSERT_EQ(test::outcome_of(changed), "ok");

  ASSERT_EQ(call("embed_browser"), "ok");
  EXPECT_NE(browser_pid(), frozen) << "the frozen browser was kept";
  EXPECT_EQ(proxy_switch(), "http://127.0.0.1:" + std::to_string(other->port()));
  EXPECT_TRUE(browser_has("--headless"));
  EXPECT_EQ(navigate("/shop?after-the-change"), "");
  EXPECT_NE(other->output().find("/shop?after-the-change"), std::string::npos)
      << "not through the new exit";
}

TEST_F(ProxiedBrowser, OutlivesTheAppOnItsProxyAloneAndIsTakenInOnTheAccountsProxy) {
  ASSERT_EQ(test::outcome_of(set_proxy("http", proxy->port(), true)), "ok");
  ASSERT_EQ(call("embed_browser"), "ok");
  EXPECT_EQ(navigate("/login"), "");
  ASSERT_TRUE(site.signed_in());
  visit("/shop?before");
  const auto pid = browser_pid();

  // Without the application the browser keeps the credentials it was given for the proxy:
  // its pages still leave through it, by a name only the proxy knows.
  last_port = port();
  app->close();
  app.reset();
  ASSERT_TRUE(test::alive(pid));
  visit("/shop?app-gone");
  EXPECT_NE(proxy->output().find("/shop?app-gone"), std::string::npos);

  // Taken in by the next start: the same browser, its challenges answered again.
  app = std::make_unique<test::TestApp>(data.path());
  EXPECT_EQ(browser_pid(), pid);
  visit("/shop?taken-in");

  // The account's exit changed while no application ran: the next start restarts the browser
  // on it, headless, on its page. The SOCKS5 proxy resolves the shop's name itself.
  test::TempDir socks_dir;
  auto socks = test::ProxyServer::microsocks(socks_dir.path(), "127.0.0.3", {kShopName});
  auto stored = app->state().proxies.set(
      account_id,
      ProxyChange{.fields = {.scheme = "socks5", .host = "127.0.0.1", .port = socks->port()},
                  .password = PasswordChange::Remove});
  ASSERT_TRUE(stored) << stored.error().display();
  app->close();
  app = std::make_unique<test::TestApp>(data.path());
  const std::string socks_server = "socks5://127.0.0.1:" + std::to_string(socks->port());
  for (auto until = std::chrono::steady_clock::now() + 30s;
       proxy_switch() != socks_server && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(proxy_switch(), socks_server) << browser_cmdline();
  EXPECT_NE(browser_pid(), pid);
  EXPECT_TRUE(browser_has("--headless"));
  run_co([&]() -> asio::awaitable<bool> {
    co_await app->state().environments.ensure_headless(account_id, PageFor::Check);
    co_return true;
  }());
  EXPECT_EQ(shown(), shop("/shop?taken-in"));
  visit("/shop?through-socks");

  // With neither the application nor the proxy there, the pages fail: nothing goes direct.
  last_port = port();
  app->close();
  app.reset();
  socks->stop();
  EXPECT_NE(navigate("/shop?socks-down"), "");
  EXPECT_FALSE(site.saw("/shop?socks-down", 2s));
  app = std::make_unique<test::TestApp>(data.path());
}

TEST_F(ProxiedBrowser, IceGatheringSendsTheStunServerNothingOnABusyMachine) {
  test::CpuLoad load;
  UdpCounter stun;
  // What a browser without a proxy does with the same page: it asks the STUN server.
  {
    test::TempDir bare;
    const auto bare_profile = (bare.path() / "profile").string();
    auto browser = launch(bare_profile, "about:blank", {.form = BrowserForm::Headless});
    ASSERT_TRUE(browser) << browser.error().display();
    std::optional<std::uint16_t> bare_port;
    for (auto until = std::chrono::steady_clock::now() + 15s;
         !bare_port && std::chrono::steady_clock::now() < until;) {
      if (auto active = read_active_port(bare_profile)) bare_port = active->port;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(bare_port);
    const json found = test::page_value(*bare_port, "", ice_gathering(stun.port()));
    signal_profile(bare_profile, SIGKILL);
    EXPECT_EQ(test::await_gone(test::profile_processes(bare_profile), 10s),
              std::vector<std::uint32_t>{});
    EXPECT_GT(stun.count(), 0) << "the control browser never asked: " << found.dump();
  }
  const int before = stun.count();

  ASSERT_EQ(test::outcome_of(set_proxy("http", proxy->port(), true)), "ok");
  ASSERT_EQ(call("embed_browser"), "ok");
  const json found = test::page_value(port(), kShopName, ice_gathering(stun.port()));
  EXPECT_TRUE(found.is_number()) << found.dump();
  EXPECT_EQ(stun.count(), before) << "UDP left past the proxy";
}

}  // namespace
}  // namespace merxel
