/*
 * Runs the browser control code against a real headless Chromium that shows a local fixture site.
 * Most tests share one site and one browser, created once for the suite; the test that kills its
 * browser starts its own. Each test wraps its requests in a coroutine, and run_co drives it to its
 * result, so the assertions run as ordinary blocking code. Failures inside a coroutine come back
 * as text or a sentinel value, which the comparison outside then reports.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/browser_shutdown.hpp"
#include "browser/devtools_http.hpp"
#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "common/json.hpp"
#include "common/pause.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The key under which the browser is recorded; shutdown and the direct table lookup in the last
// test must use the same one.
constexpr std::int64_t kAccount = 1;

// A headless Chromium on its own profile, showing the fixture site's sign-in page.
struct HeadlessBrowser {
  // Declared first because `profile` is built from it; being destroyed last, it also outlives the
  // browser table.
  test::TempDir dir;
  std::string profile = (dir / "profiles" / "fixture-1.a").string();
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  BrowserTable browsers;

  // Returns only once the page is listed with its final address and a title, so tests can talk to
  // it straight away; any failure throws.
  explicit HeadlessBrowser(const std::string& url) {
    auto picked = pick_free_port();
    if (!picked) throw std::runtime_error(picked.error().display());
    port = *picked;
    auto child = launch(profile, url, {.form = BrowserForm::Headless, .port = port});
    if (!child) throw std::runtime_error(child.error().display());
    // Read before the move below hands the child over to the table.
    pid = child->pid();
    record_browser(browsers, kAccount, std::move(*child));
    auto listed = [&]() -> asio::awaitable<bool> {
      // Up to 150 tries with 100 ms between them: about 15 s of pauses, plus the time the requests
      // take.
      for (int i = 0; i < 150; ++i) {
        auto pages = co_await fetch_pages(port);
        // Loaded: the page has committed its address and has a title.
        for (const auto& p : pages) {
          if (p.url == url && !p.title.empty()) co_return true;
        }
        co_await pause_for(100ms);
      }
      co_return false;
    };
    if (!run_co(listed())) throw std::runtime_error("browser did not show " + url);
  }

  // Stops the browser the way the application does and checks that nothing is left.
  void stop(std::optional<std::uint16_t> known_port) {
    auto body = [&]() -> asio::awaitable<bool> {
      co_await shutdown_browser(browsers, kAccount, known_port, profile);
      co_return true;
    };
    run_co(body());
    // Processes may still be ending when shutdown returns, so the profile gets up to 10 s to
    // become free before the checks.
    auto until = SteadyClock::now() + 10s;
    while (profile_pid(profile) && SteadyClock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(profile_pid(profile), std::nullopt) << "a process of the profile survived";
    // Chromium's lock is a symbolic link whose target is not a real file. symlink_status looks at
    // the link itself, whereas a check that follows it would report nothing there.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")))
        << "SingletonLock left in the profile";
  }
};

class RealChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The site comes first because the browser opens its address; teardown runs in the reverse
    // order.
    site = new test::FixtureSite();
    browser = new HeadlessBrowser(site->login_url());
  }
  static void TearDownTestSuite() {
    browser->stop(browser->port);
    delete browser;
    delete site;
  }
  static std::string host() { return host_of_url(site->login_url()); }

  // Shared by the whole suite, so a test must leave the browser running and its sign-in page open
  // for the tests after it.
  static inline test::FixtureSite* site = nullptr;
  static inline HeadlessBrowser* browser = nullptr;
};

// The browser-wide DevTools address, from "/json/version".
asio::awaitable<std::string> browser_ws(std::uint16_t port) {
  auto body = co_await devtools_get(port, "/json/version", 1500ms);
  // A failed request and a reply without the key both give an empty string.
  co_return body ? json::parse(*body).value("webSocketDebuggerUrl", "") : "";
}

TEST_F(RealChromium, ProcessPagesAndAddressOfAHeadlessBrowser) {
  EXPECT_EQ(profile_pid(browser->profile), browser->pid);
  EXPECT_TRUE(is_headless(browser->pid));

  auto body = [&]() -> asio::awaitable<std::string> {
    auto s = co_await status(host(), std::nullopt, browser->port);
    auto url = co_await current_url(host(), browser->port);
    co_return s.note + " | " + url.value_or("none");
  };
  EXPECT_EQ(run_co(body()), "仍在登录页 | " + site->login_url());
}

TEST_F(RealChromium, RepliesOfSeveralMebibytesArrive) {
  auto body = [&]() -> asio::awaitable<std::size_t> {
    auto ws = co_await page_ws(browser->port, host());
    // Zero stands for any failure here, which can't equal the expected size.
    if (!ws) co_return 0;
    auto cdp = co_await Cdp::connect(*ws);
    if (!cdp) co_return 0;
    // returnByValue puts the string itself into the reply, so the whole 6 * 1024 * 1024 = 6291456
    // characters must cross the socket in one answer.
    json params = {{"expression", "'x'.repeat(6 * 1024 * 1024)"}, {"returnByValue", true}};
    auto r = co_await cdp->call("Runtime.evaluate", std::move(params));
    co_return r ? r->at("result").at("value").get<std::string>().size() : 0;
  };
  EXPECT_EQ(run_co(body()), 6u << 20);
}

TEST_F(RealChromium, PageClosedWhileACallWaitsEndsTheCallAtOnce) {
  auto body = [&]() -> asio::awaitable<std::string> {
    auto browser_address = co_await browser_ws(browser->port);
    // A separate browser-wide connection sends the close request, as the page's own connection is
    // the one expected to break.
    auto control = co_await Cdp::connect(browser_address);
    if (!control) co_return control.error().display();
    json create = {{"url", site->login_url()}};
    auto created = co_await control->call("Target.createTarget", std::move(create));
    if (!created) co_return created.error().display();
    const std::string target = created->at("targetId");
    auto page = co_await Cdp::connect("ws://127.0.0.1:" + std::to_string(browser->port) +
                                      "/devtools/page/" + target);
    if (!page) co_return page.error().display();
    // Waits until the page has loaded, so that no navigation ends the evaluation below.
    for (int i = 0; i < 100; ++i) {
      // The address is checked along with readyState because a new tab's initial blank page can
      // also report "complete".
      json ready = {{"expression", "document.readyState + ' ' + location.href"},
                    {"returnByValue", true}};
      auto state = co_await page->call("Runtime.evaluate", std::move(ready));
      if (state && state->at("result").value("value", "") == "complete " + site->login_url()) {
        break;
      }
      co_await pause_for(50ms);
    }

    // Takes its arguments by value and captures nothing: the coroutine then owns the connection
    // and target for as long as it runs detached.
    auto closer = [](Cdp control, std::string target) -> asio::awaitable<void> {
      // Leaves time for the evaluation below to be sent and left waiting before the page goes.
      co_await pause_for(300ms);
      json close = {{"targetId", target}};
      co_await control.call("Target.closeTarget", std::move(close));
    };
    asio::co_spawn(co_await asio::this_coro::executor, closer(std::move(*control), target),
                   asio::detached);
    auto started = SteadyClock::now();
    // The promise never settles and awaitPromise holds back the reply, so no answer can end this
    // call.
    json never = {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}};
    auto r = co_await page->call("Runtime.evaluate", std::move(never));
    // The page is closed after about 300 ms, so ending within 4 s ties the result to the lost
    // connection.
    EXPECT_LT(SteadyClock::now() - started, 4s);
    co_return r ? "answered" : r.error().display();
  };
  EXPECT_EQ(run_co(body()), "浏览器环境错误: CDP 连接已断开");
}

TEST_F(RealChromium, StoppedBrowserFailsEveryRequestWithinItsBound) {
  // Fetched while the browser still runs, since a stopped one can't answer for its page address.
  auto ws = run_co([&]() -> asio::awaitable<std::string> {
    co_return (co_await page_ws(browser->port, host())).value_or("");
  }());
  ASSERT_FALSE(ws.empty());
  // A stopped process keeps its sockets open and the kernel still completes connections to its
  // port, so requests hang instead of being refused.
  signal_process(browser->pid, SIGSTOP);
  // Resumes the shared browser on every way out of the test, including an exception; otherwise
  // suite teardown would face a frozen process.
  struct Resume {
    std::uint32_t pid;
    ~Resume() { signal_process(pid, SIGCONT); }
  } resume{browser->pid};

  // Runs the operation to its end inside this call, so the temporary lambda and its captured
  // references stay valid throughout. Gives the result and the time taken.
  auto timed = [](auto&& op) {
    auto started = SteadyClock::now();
    auto value = run_co(op());
    return std::make_pair(std::move(value), SteadyClock::now() - started);
  };
  auto [note, t1] = timed([&]() -> asio::awaitable<std::string> {
    co_return (co_await status(host(), std::nullopt, browser->port)).note;
  });
  EXPECT_EQ(note, "调试端口无响应，窗口可能已关闭");
  EXPECT_LT(t1, 3s);

  auto [connect, t2] = timed([&]() -> asio::awaitable<std::string> {
    auto cdp = co_await Cdp::connect(ws);
    co_return cdp ? "connected" : cdp.error().display();
  });
  EXPECT_EQ(connect, "浏览器环境错误: 连接 CDP 失败: The socket was closed due to a timeout");
  // The lower bound shows that the connect really waited for its time-out and wasn't refused
  // early.
  EXPECT_GE(t2, 5s);
  EXPECT_LT(t2, 9s);

  auto [polite, t3] = timed(
      [&]() -> asio::awaitable<bool> { co_return co_await graceful_shutdown(browser->port); });
  EXPECT_FALSE(polite);
  EXPECT_LT(t3, 3s);

  // Resumed explicitly so that recovery can be checked; the guard's later SIGCONT does nothing to
  // a running process.
  signal_process(browser->pid, SIGCONT);
  auto back = run_co([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 50; ++i) {
      if ((co_await status(host(), std::nullopt, browser->port)).running) co_return true;
      co_await pause_for(100ms);
    }
    co_return false;
  }());
  EXPECT_TRUE(back) << "the browser did not answer again after it was resumed";
}

TEST(RealChromiumKilled, KilledDuringACallAndStoppedWithoutARecord) {
  test::FixtureSite site;
  HeadlessBrowser browser(site.login_url());
  // The application restarted: the profile and port are all it knows of this browser.
  std::optional<ChildProcess> child;
  {
    // The lock is held only within this block, so it is free again before stop() works on the same
    // table.
    auto table = browser.browsers.lock();
    ASSERT_TRUE(table);
    // Moved out before the table is cleared, so the test keeps a handle with which to kill the
    // process and see it exit.
    child.emplace(std::move((*table)->at(kAccount)));
    (*table)->clear();
  }
  auto body = [&]() -> asio::awaitable<std::string> {
    auto ws = co_await page_ws(browser.port, "");
    if (!ws) co_return ws.error().display();
    auto cdp = co_await Cdp::connect(*ws);
    if (!cdp) co_return cdp.error().display();
    // The raw pointer stays valid because `child` lives in the test body, beyond the run_co call.
    auto killer = [](const ChildProcess* c) -> asio::awaitable<void> {
      co_await pause_for(300ms);
      c->kill();
    };
    asio::co_spawn(co_await asio::this_coro::executor, killer(&*child), asio::detached);
    json never = {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}};
    auto r = co_await cdp->call("Runtime.evaluate", std::move(never));
    // Asked after the call has failed, so it sees the port of a browser that is already gone.
    auto s = co_await status("", std::nullopt, browser.port);
    co_return (r ? "answered" : r.error().display()) + " | " + s.note;
  };
  auto started = SteadyClock::now();
  EXPECT_EQ(run_co(body()), "浏览器环境错误: CDP 连接已断开 | 调试端口无响应，窗口可能已关闭");
  EXPECT_LT(SteadyClock::now() - started, 5s);
  auto until = SteadyClock::now() + 5s;
  while (!child->exited() && SteadyClock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(child->exited());
  // With the table empty, shutdown has only the port and profile to go on, yet stop() still
  // demands that no process and no lock link remain.
  browser.stop(browser.port);
}

}  // namespace
}  // namespace merxel
