// The remote view end to end: the commands through serve mode against a real headless
// Chromium, frames and stream errors over the /events socket, and the identity probe on the
// fixture platform with the environment the application starts itself.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_state.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "common/pause.hpp"
#include "dispatcher.hpp"
#include "shell/serve.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/fixture_platform.hpp"
#include "support/loopback_http.hpp"
#include "support/page_script.hpp"
#include "support/served_app.hpp"
#include "support/test_app.hpp"
#include "support/view_browser.hpp"
#include "support/view_fixture_pages.hpp"
#include "support/view_jpeg.hpp"
#include "support/view_pages.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The application in serve mode on a loopback port, with accounts on platforms whose pages
// the test serves.
class ServedApp : public test::ServedApp {
 public:
  // A platform signing in at `login_url` and landing on `home_url`, and an account on it.
  // An account through the command, or — given a profile — one whose environment is the
  // browser already running on that profile.
  std::int64_t add_account(const std::string& site, const std::string& login_url,
                           const std::string& home_url, const std::string& profile = "") {
    std::int64_t platform_id = 0;
    {
      auto store = app.state().store.lock();
      auto added = test::add_fixture_platform(**store, {site, login_url, home_url});
      if (!added) throw std::runtime_error(added.error().display());
      platform_id = *added;
    }
    if (!profile.empty()) {
      auto store = app.state().store.lock();
      auto account = (*store)->create_account(platform_id, "测试账号", profile);
      if (!account) throw std::runtime_error(account.error().display());
      return account->id;
    }
    auto account = app.call("create_account", {{"platformId", platform_id}});
    if (!account) throw std::runtime_error(account.error().message);
    return (*account)["id"];
  }

  void set_port(std::int64_t account_id, std::uint16_t port) {
    auto store = app.state().store.lock();
    ASSERT_TRUE((*store)->set_debug_port(account_id, port));
  }

  Account account(std::int64_t account_id) {
    auto store = app.state().store.lock();
    return *(*store)->get_account(account_id);
  }
};

// One event off the socket: its name and payload; an empty name when none came in time.
std::pair<std::string, json> next_event(test::EventSocket& socket,
                                        std::chrono::milliseconds bound = 5s) {
  auto text = socket.next(bound);
  if (text.empty()) return {};
  auto event = json::parse(text);
  return {event.at("event").get<std::string>(), event.at("payload")};
}

class ViewServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages =
        new test::ViewPages({{"/moving", test::kViewMovingPage}, {"/input", test::kViewInputPage}});
    browser = new test::ViewBrowser(pages->url("/moving"));
  }
  static void TearDownTestSuite() {
    delete browser;
    delete pages;
  }

  void SetUp() override {
    browser->navigate(pages->url("/moving"));
    account_id = served.add_account(pages->base(), pages->url("/moving"), pages->url("/moving"),
                                    browser->profile());
    served.set_port(account_id, browser->port());
  }

  std::string frame_event() const { return "mx-frame-" + std::to_string(account_id); }
  std::string error_event() const { return "mx-stream-error-" + std::to_string(account_id); }

  static inline test::ViewPages* pages = nullptr;
  static inline test::ViewBrowser* browser = nullptr;
  ServedApp served;
  std::int64_t account_id = 0;
};

TEST_F(ViewServe, FramesArePicturesOfThePageAtTheAskedScale) {
  struct Case {
    json quality, scale;
    int width, height;
  };
  const Case cases[] = {{45, 0.45, 648, 405},
                        {60, 0.62, 893, 558},
                        {nullptr, nullptr, 1440, 900},
                        {nullptr, 1, 1440, 900}};
  for (const auto& c : cases) {
    auto [status, body] = served.invoke(
        "browser_frame", {{"accountId", account_id}, {"quality", c.quality}, {"scale", c.scale}});
    ASSERT_EQ(status, 200) << body;
    ASSERT_TRUE(body.is_string());
    auto size = test::jpeg_size(body.get<std::string>());
    ASSERT_TRUE(size) << "not a JPEG";
    EXPECT_NEAR(size->first, c.width, 1);
    EXPECT_NEAR(size->second, c.height, 1);
  }
}

// Input goes over the page connection the environment keeps for its viewers, the one pictures
// use: the first click opens it, the pictures after it take it over with the viewport still
// locked, and no connection of the click's own ends to leave the page laid out at its window's
// size.
TEST_F(ViewServe, InputAndPicturesShareTheKeptPageConnection) {
  const json wall = {{"accountId", account_id}, {"quality", 45}, {"scale", 0.45}};
  const auto picture_size = [&] {
    auto [status, body] = served.invoke("browser_frame", wall);
    auto size = status == 200 ? test::jpeg_size(body.get<std::string>()) : std::nullopt;
    return size ? std::to_string(size->first) + "x" + std::to_string(size->second) : body.dump();
  };
  auto& environments = served.app.state().environments;
  ASSERT_EQ(environments.kept_pages(), 0u);
  ASSERT_EQ(served.invoke("browser_click", {{"accountId", account_id}, {"x", 5}, {"y", 5}}).first,
            200);
  EXPECT_EQ(environments.kept_pages(), 1u) << "the click did not keep its connection";
  EXPECT_EQ(test::page_value(browser->port(), "", "innerWidth"), 1440);
  EXPECT_EQ(picture_size(), "648x405");
  ASSERT_EQ(served.invoke("browser_scroll", {{"accountId", account_id}, {"dy", 10}}).first, 200);
  EXPECT_EQ(picture_size(), "648x405");
  EXPECT_EQ(environments.kept_pages(), 1u);
  EXPECT_EQ(test::page_value(browser->port(), "", "innerWidth"), 1440);
}

TEST_F(ViewServe, ClickKeyTextAndScrollReachThePage) {
  browser->navigate(pages->url("/input"));
  const std::pair<const char*, json> steps[] = {
      {"browser_click", {{"x", 150}, {"y", 250}}}, {"browser_click", {{"x", 200.0}, {"y", 415.0}}},
      {"browser_text", {{"text", "青禾小店"}}},    {"browser_key", {{"key", "Enter"}}},
      {"browser_scroll", {{"dy", 500}}},
  };
  for (auto [command, args] : steps) {
    args["accountId"] = account_id;
    auto [status, body] = served.invoke(command, args);
    EXPECT_EQ(status, 200) << command << " " << body;
    EXPECT_TRUE(body.is_null()) << command;
  }
  EXPECT_EQ(browser->evaluate("JSON.stringify([state.clicks, state.keys, state.enters, "
                              "document.getElementById('field').value, scrollY])"),
            R"([[[150,250]],["Enter"],1,"青禾小店",500])");

  auto [status, body] = served.invoke("browser_key", {{"accountId", account_id}, {"key", "F5"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body,
            json({{"error", "浏览器环境错误: 不支持的按键: F5"}, {"code", "browser.unknown_key"}}));
}

TEST_F(ViewServe, StreamDeliversFramesUntilStopped) {
  auto socket = served.events();
  ASSERT_TRUE(socket);
  auto [status, body] = served.invoke("start_stream", {{"accountId", account_id}});
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(body.is_null());

  std::pair<int, int> size;
  for (int frames = 0; frames < 8; ++frames) {
    auto [name, payload] = next_event(*socket);
    ASSERT_EQ(name, frame_event()) << payload;
    auto jpeg = test::jpeg_size(payload.get<std::string>());
    ASSERT_TRUE(jpeg) << "frame " << frames << " is no JPEG";
    size = *jpeg;
  }
  // The browser fits the 1440 × 900 viewport into 1200 × 750. (A frame or two of the window's
  // own size can come first, while the viewport of a connection that just ended is undone.)
  EXPECT_EQ(size, std::pair(1200, 750));

  // When the last frame was emitted, apart from how long the socket takes to deliver it.
  std::atomic<Clock::rep> last_emitted{0};
  const int listener = served.app.state().events.subscribe([&](const std::string&, const Json&) {
    last_emitted = Clock::now().time_since_epoch().count();
  });
  ASSERT_EQ(served.invoke("stop_stream", {{"accountId", account_id}}).first, 200);
  const auto stopped = Clock::now();
  for (auto [name, payload] = next_event(*socket, 1500ms); !name.empty();
       std::tie(name, payload) = next_event(*socket, 1500ms)) {
    EXPECT_EQ(name, frame_event());
  }
  served.app.state().events.unsubscribe(listener);
  // A frame already read is still handed on; after that, the stream ends within a read tick.
  EXPECT_LT(Clock::time_point(Clock::duration(last_emitted.load())) - stopped, 500ms);
  EXPECT_TRUE((*served.app.state().streams.lock())->empty());
}

TEST_F(ViewServe, ASecondStartReplacesTheRunningStreamQuietly) {
  auto socket = served.events();
  ASSERT_TRUE(socket);
  ASSERT_EQ(served.invoke("start_stream", {{"accountId", account_id}}).first, 200);
  ASSERT_EQ(next_event(*socket).first, frame_event());
  auto first = (*served.app.state().streams.lock())->at(account_id);

  ASSERT_EQ(served.invoke("start_stream", {{"accountId", account_id}}).first, 200);
  {
    auto streams = served.app.state().streams.lock();
    ASSERT_EQ((*streams)->size(), 1u);
    EXPECT_NE((*streams)->at(account_id), first);
    EXPECT_TRUE(served.app.state().tasks.running((*streams)->at(account_id)));
  }
  EXPECT_TRUE(served.app.task_ends(first));

  // The newer stream keeps sending after the older one has surely ended; no error at all.
  int later = 0;
  for (auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    auto [name, payload] = next_event(*socket, 2s);
    ASSERT_EQ(name, frame_event()) << payload;
    if (Clock::now() > until - 700ms) ++later;
  }
  EXPECT_GT(later, 0);
  ASSERT_EQ(served.invoke("stop_stream", {{"accountId", account_id}}).first, 200);
}

// Nothing serialises commands for one account: pictures, input, status and store reads from
// several clients at once, while a stream holds its own connection to the same page. Each
// answers as it would alone and the stream goes on. (Run under the thread sanitizer too.)
TEST_F(ViewServe, OverlappingCommandsForOneAccountWhileStreaming) {
  auto socket = served.events();
  ASSERT_TRUE(socket);
  ASSERT_EQ(served.invoke("start_stream", {{"accountId", account_id}}).first, 200);
  ASSERT_EQ(next_event(*socket).first, frame_event());

  const std::pair<const char*, json> mix[] = {
      {"browser_frame", {{"accountId", account_id}, {"quality", 40}, {"scale", 0.3}}},
      {"browser_scroll", {{"accountId", account_id}, {"dy", 40}}},
      {"login_status", {{"accountId", account_id}}},
      {"list_accounts", json::object()},
      {"browser_frame", {{"accountId", account_id}}},
  };
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 10; ++i) {
        const auto& [command, args] = mix[(c + i) % std::size(mix)];
        auto [status, body] = served.invoke(command, args);
        if (status == 200) {
          ++ok;
        } else {
          std::lock_guard lock(failures_lock);
          failures.push_back(std::string(command) + " " + std::to_string(status) + " " +
                             body.dump());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 40);
  EXPECT_EQ(failures, std::vector<std::string>{});

  // The stream outlived all of it.
  for (int frames = 0; frames < 3; ++frames) {
    auto [name, payload] = next_event(*socket, 3s);
    if (name.empty()) break;
    ASSERT_NE(name, error_event()) << payload;
  }
  EXPECT_TRUE(
      served.app.state().tasks.running((*served.app.state().streams.lock())->at(account_id)));
  ASSERT_EQ(served.invoke("stop_stream", {{"accountId", account_id}}).first, 200);
}

TEST_F(ViewServe, ClosingTheBrowserEndsTheStreamWithOneError) {
  test::ViewBrowser closing(pages->url("/moving"));
  account_id = served.add_account(pages->base(), pages->url("/moving"), pages->url("/moving"),
                                  closing.profile());
  served.set_port(account_id, closing.port());
  auto socket = served.events();
  ASSERT_TRUE(socket);
  ASSERT_EQ(served.invoke("start_stream", {{"accountId", account_id}}).first, 200);
  ASSERT_EQ(next_event(*socket).first, frame_event());

  closing.stop();
  std::vector<json> errors;
  for (auto [name, payload] = next_event(*socket, 3s); !name.empty();
       std::tie(name, payload) = next_event(*socket, 1s)) {
    if (name == error_event())
      errors.push_back(payload);
    else
      EXPECT_EQ(name, frame_event());
  }
  const json ended = {{"error", "浏览器环境错误: CDP 连接已断开"}, {"code", "browser"}};
  EXPECT_EQ(errors, std::vector<json>{ended});
  // A failed stream keeps its entry until the next start or stop.
  EXPECT_EQ((*served.app.state().streams.lock())->count(account_id), 1u);
}

// The fixture platform's own site: the application starts the environment itself when the
// account has none, and finds the shop's name once the user has signed in.
TEST(ViewProbeServe, ProbeFindsTheFixtureShopAndStartsTheEnvironmentWhenNeeded) {
  test::FixtureSite site;
  ServedApp served;
  const auto account_id = served.add_account(site.base(), site.login_url(), site.home_url());
  const std::string profile = *served.account(account_id).profile_path;
  struct Stop {
    ServedApp& served;
    std::int64_t id;
    std::string profile;
    ~Stop() {
      auto port = served.account(id).debug_port;
      run_co([&]() -> asio::awaitable<bool> {
        co_await shutdown_browser(served.app.state().browser_host.browsers(), id, port, profile);
        co_return true;
      }());
      for (auto until = Clock::now() + 10s; profile_pid(profile) && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(profile_pid(profile), std::nullopt) << "a browser of the test is still running";
    }
  } stop{served, account_id, profile};

  // No environment yet: the first probe fails, the environment starts headless on the
  // platform, which shows its sign-in page to a browser that has not signed in.
  auto [status, before] = served.invoke("probe_identity", {{"accountId", account_id}});
  ASSERT_EQ(status, 200) << before;
  EXPECT_EQ(before, json({{"title", "登录 - 测试平台"},
                          {"url", site.login_url()},
                          {"candidates", {"测试平台"}},
                          {"source", "dom"}}));
  const auto port = served.account(account_id).debug_port;
  ASSERT_TRUE(port);
  auto pid = profile_pid(profile);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(is_headless(*pid));

  // The user signs in; the probe now reads the backend, and the running browser is kept.
  auto signed_in = run_co([&]() -> asio::awaitable<std::string> {
    auto ws = co_await page_ws(*port, host_of_url(site.base()));
    if (!ws) co_return ws.error().display();
    auto cdp = co_await Cdp::connect(*ws);
    if (!cdp) co_return cdp.error().display();
    json click = {{"expression", "document.getElementById('signin').click()"}};
    co_await cdp->call("Runtime.evaluate", std::move(click));
    for (int i = 0; i < 100; ++i) {
      if (co_await current_url(host_of_url(site.base()), *port) == site.home_url()) co_return "";
      co_await pause_for(100ms);
    }
    co_return "the backend did not open";
  }());
  ASSERT_EQ(signed_in, "");
  auto [status2, after] = served.invoke("probe_identity", {{"accountId", account_id}});
  ASSERT_EQ(status2, 200) << after;
  ASSERT_FALSE(after["candidates"].empty()) << after;
  EXPECT_EQ(after["candidates"][0], test::FixtureSite::kShopName);
  EXPECT_EQ(after["url"], site.home_url());
  EXPECT_EQ(served.account(account_id).debug_port, port);
  EXPECT_EQ(profile_pid(profile), pid);
}

}  // namespace
}  // namespace merxel
