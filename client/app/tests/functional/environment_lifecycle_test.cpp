// One account's browser through quick and overlapping switches, on a machine whose cores are
// all busy, with strangers on its port and a frozen browser: the page survives every switch,
// one browser runs per profile, and nothing but the account's own browser is ever trusted.
// Then what an environment costs, stopping it, the memory budget, and browsers that outlive
// the application.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app_state.hpp"
#include "browser/launch.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "os/process.hpp"
#include "os/window.hpp"
#include "store/user_settings.hpp"
#include "support/cdp_fake_devtools.hpp"
#include "support/cdp_run.hpp"
#include "support/cpu_load.hpp"
#include "support/faults_browser_procs.hpp"
#include "support/fixture_platform.hpp"
#include "support/loopback_http.hpp"
#include "support/page_script.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/view_jpeg.hpp"
#include "support/view_pages.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using test::run_co;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A page that counts the clicks it receives anywhere in its viewport.
constexpr const char* kClickPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>点击</title>"
    "<style>html,body{margin:0;width:100%;height:100%}</style></head><body>"
    "<div id='pad' style='position:fixed;inset:0'></div><script>window.clicks=0;"
    "document.getElementById('pad').addEventListener('click',()=>{window.clicks++});"
    "</script></body></html>";

using test::outcome_of;

// Runs a script in the page the browser on the port shows; its value, or the failure as text.
json evaluate(std::uint16_t port, const std::string& expression) {
  return test::page_value(port, "", expression);
}

// A fixture platform whose every address is on a site the test serves, and one account on it.
class EnvironmentLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    pages.set("/home", kClickPage);
    pages.set("/shop", kClickPage);
    app.emplace(data.path());
    account_id = add_account();
    profile = account().profile_path.value_or("");
  }

  void TearDown() override {
    if (!app) app.emplace(data.path());
    for (auto id : accounts) {
      run_co(
          [&]() -> asio::awaitable<bool> {
            co_await app->state().environments.stop(id);
            co_return true;
          }(),
          60s);
    }
    std::vector<std::uint32_t> left;
    for (auto id : accounts) {
      auto path = profile_of(id);
      for (auto pid : test::await_gone(test::profile_processes(path), 10s)) left.push_back(pid);
    }
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profiles outlived the stop";
    EXPECT_EQ(test::zombie_children(), std::vector<std::uint32_t>{});
  }

  std::int64_t add_account() {
    if (platform_id == 0) {
      auto store = app->state().store.lock();
      auto added = test::add_fixture_platform(**store, {.site_url = pages.base(),
                                                        .login_url = pages.url("/home"),
                                                        .home_url = pages.url("/home")});
      EXPECT_TRUE(added) << added.error().display();
      platform_id = added.value_or(0);
    }
    auto account = app->call("create_account", {{"platformId", platform_id}});
    EXPECT_TRUE(account) << outcome_of(account);
    accounts.push_back((*account)["id"]);
    return accounts.back();
  }

  Account account(std::int64_t id = 0) {
    auto store = app->state().store.lock();
    return *(*store)->get_account(id ? id : account_id);
  }
  std::string profile_of(std::int64_t id) { return account(id).profile_path.value_or(""); }

  Reply call(const std::string& name, std::int64_t id = 0) {
    return app->call(name, {{"accountId", id ? id : account_id}});
  }

  // What must hold once a switch has answered: one browser of the profile, in the asked form,
  // ours on the stored port, showing `url`.
  std::string settled(bool headless, const std::string& url) {
    const auto port = account().debug_port;
    if (!port) return "no port stored";
    if (!run_co(is_our_browser(profile, *port))) return "the stored port is not the browser's";
    auto mains = test::profile_browsers(profile);
    if (mains.size() != 1) return std::to_string(mains.size()) + " browsers of the profile";
    if (is_headless(mains[0]) != headless) return "wrong form";
    auto shown = run_co(current_url("", *port)).value_or("");
    if (shown != url) return "shows \"" + shown + "\"";
    return "";
  }

  // Moves the account's page (the browser on `port`; 0: the stored one) to `url` and waits
  // until it shows it.
  void go_to(const std::string& url, std::uint16_t port = 0) {
    if (port == 0) port = account().debug_port.value_or(0);
    evaluate(port, "location.href = '" + url + "'");
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (run_co(current_url("", port)) == url) return;
    }
    ADD_FAILURE() << "the page did not move to " << url;
  }

  test::TempDir data;
  test::ViewPages pages;
  std::optional<test::TestApp> app;
  std::int64_t platform_id = 0;
  std::vector<std::int64_t> accounts;
  std::int64_t account_id = 0;
  std::string profile;
};

TEST_F(EnvironmentLifecycle, QuickSwitchesOnABusyMachineKeepThePage) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  struct Case {
    bool from_headless;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {{true, 0ms},  {true, 100ms},  {true, 500ms},
                        {false, 0ms}, {false, 100ms}, {false, 500ms}};
  test::CpuLoad load;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.from_headless ? "headless" : "headed") << " first, gap "
                                    << c.gap.count() << " ms");
    const char* first = c.from_headless ? "detach_browser" : "embed_browser";
    const char* second = c.from_headless ? "embed_browser" : "detach_browser";
    // Where the user is: a page of the backend that is not its home page.
    ASSERT_EQ(outcome_of(call(c.from_headless ? "embed_browser" : "detach_browser")), "ok");
    const std::string page = pages.url("/shop?case=" + std::to_string(++n));
    go_to(page);

    auto a = call(first);
    ASSERT_EQ(outcome_of(a), "ok");
    EXPECT_EQ(settled(!c.from_headless, page), "");
    std::this_thread::sleep_for(c.gap);
    auto b = call(second);
    ASSERT_EQ(outcome_of(b), "ok");
    EXPECT_EQ(settled(c.from_headless, page), "");
  }
}

TEST_F(EnvironmentLifecycle, ClicksIntoFreshHeadedWindowsLand) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    run_co([&]() -> asio::awaitable<bool> {
      co_await app->state().environments.stop(account_id);
      co_return true;
    }());
    auto window = call("detach_browser");
    ASSERT_EQ(outcome_of(window), "ok");
    const std::uint16_t port = (*window)["port"];
    // Clicked once the page has loaded, as a person would.
    ASSERT_EQ(evaluate(port,
                       "new Promise(r => { const go = () => document.readyState === 'complete' "
                       "&& window.clicks === 0 ? r(true) : setTimeout(go, 20); go(); })"),
              true);
    auto clicked = app->call("browser_click", {{"accountId", account_id}, {"x", 200}, {"y", 150}});
    ASSERT_EQ(outcome_of(clicked), "ok");
    json seen;
    for (auto until = Clock::now() + 3s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      seen = evaluate(port, "window.clicks");
      if (seen == 1) break;
    }
    EXPECT_EQ(seen, 1) << "a click answered as done never reached the page";
  }
}

TEST_F(EnvironmentLifecycle, OverlappingSwitchesLeaveOneBrowserOnTheStoredPort) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const std::string page = pages.url("/shop?overlap");
  go_to(page);
  for (auto pair :
       {std::pair{"detach_browser", "embed_browser"}, std::pair{"embed_browser", "detach_browser"},
        std::pair{"probe_identity", "detach_browser"}}) {
    SCOPED_TRACE(std::string(pair.first) + " with " + pair.second);
    auto a = std::async(std::launch::async, [&] { return call(pair.first); });
    auto b = std::async(std::launch::async, [&] { return call(pair.second); });
    EXPECT_EQ(outcome_of(a.get()), "ok");
    EXPECT_EQ(outcome_of(b.get()), "ok");
    const auto port = account().debug_port;
    ASSERT_TRUE(port);
    EXPECT_TRUE(run_co(is_our_browser(profile, *port)));
    EXPECT_EQ(test::profile_browsers(profile).size(), 1u);
    EXPECT_EQ(run_co(current_url("", *port)), page);
  }
}

// A headless browser has no window to sign in through: the login window is the same profile
// made visible, on the page it showed; a headed one is reused as it is.
TEST_F(EnvironmentLifecycle, TheLoginWindowOfAHeadlessBrowserIsAVisibleWindowOnTheSamePage) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const std::string page = pages.url("/shop?signing-in");
  go_to(page);

  auto window = call("open_login_window");
  ASSERT_EQ(outcome_of(window), "ok");
  EXPECT_EQ((*window)["url"], page);
  EXPECT_EQ(settled(false, page), "");
  const std::uint32_t pid = (*window)["pid"];
  EXPECT_GE(count_visible_windows(pid).value_or(0), 1);

  auto again = call("open_login_window");
  ASSERT_EQ(outcome_of(again), "ok");
  EXPECT_EQ((*again)["port"], (*window)["port"]);
  EXPECT_EQ(profile_pid(profile), pid) << "a headed window was restarted";
}

// A headless browser whose page cannot be read just now (closed here; too busy to answer in
// time on a loaded machine) is still the running environment: it becomes the app window on the
// page it was last seen on, not a plain window started afresh.
TEST_F(EnvironmentLifecycle, AHeadlessBrowserWithoutAPageStillBecomesTheAppWindow) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const auto port = account().debug_port.value_or(0);
  run_co([&]() -> asio::awaitable<bool> {
    auto ws = co_await page_ws(port, "");
    if (!ws) co_return false;
    auto page = co_await Cdp::connect(*ws);
    if (!page) co_return false;
    co_return (co_await page->call("Page.close", json::object())).has_value();
  }());
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (run_co(fetch_pages(port)).empty()) break;
  }
  ASSERT_TRUE(run_co(fetch_pages(port)).empty()) << "the page did not close";
  ASSERT_TRUE(run_co(is_our_browser(profile, port))) << "the browser ended with its last page";

  ASSERT_EQ(outcome_of(call("detach_browser")), "ok");
  EXPECT_EQ(settled(false, pages.url("/home")), "");
  const auto pid = profile_pid(profile).value_or(0);
  EXPECT_TRUE(has_switch(process_cmdline(pid).value_or(""), "--app"))
      << process_cmdline(pid).value_or("gone");
}

// A stored port can be answered by something else: another account's browser that was handed
// the port later, or a local listener that speaks enough DevTools to be believed — one whose
// page address would be a Chromium switch if it were passed on.
TEST_F(EnvironmentLifecycle, WhateverElseAnswersOnTheStoredPortIsNotTheAccountsBrowser) {
  const std::string marker = (data.path() / "ran").string();
  const std::string hostile = "--renderer-cmd-prefix=/usr/bin/touch " + marker;
  test::FakeDevTools fake;
  fake.set_json_version(R"({"webSocketDebuggerUrl":")" + fake.ws_url("/devtools/browser/X") +
                        R"("})");
  fake.set_json_list("[" + test::page_entry(hostile, "店铺后台", fake.ws_url()) + "]");
  fake.on_message([&](const std::string& message, test::FakePeer& peer) {
    auto m = json::parse(message);
    peer.text(
        json{{"id", m["id"]}, {"result", {{"result", {{"type", "string"}, {"value", hostile}}}}}}
            .dump());
  });

  const std::int64_t other = add_account();
  ASSERT_EQ(outcome_of(call("embed_browser", other)), "ok");
  const auto other_port = *account(other).debug_port;
  const auto other_pid = profile_pid(profile_of(other));
  ASSERT_TRUE(other_pid);

  for (std::uint16_t port : {fake.port(), other_port}) {
    SCOPED_TRACE("port " + std::to_string(port));
    {
      auto store = app->state().store.lock();
      ASSERT_TRUE((*store)->set_debug_port(account_id, port));
    }
    // A file the profile kept from an earlier browser on that port proves nothing either.
    fs::create_directories(profile);
    std::ofstream(profile + "/DevToolsActivePort") << port << "\n/devtools/browser/an-earlier-one";

    auto s = call("login_status");
    ASSERT_EQ(outcome_of(s), "ok");
    EXPECT_EQ((*s)["running"], false);
    EXPECT_EQ((*s)["note"], "调试端口无响应，窗口可能已关闭");
    EXPECT_EQ(outcome_of(call("browser_frame")), "浏览器环境错误: 没有可用的页面");
    EXPECT_EQ(account().state, AccountState::NeedLogin);

    // Embedding starts the account's own browser on its home page and leaves the other alone.
    auto embedded = call("embed_browser");
    ASSERT_EQ(outcome_of(embedded), "ok");
    EXPECT_NE(*embedded, port);
    EXPECT_EQ(settled(true, pages.url("/home")), "");
    const auto mine = profile_pid(profile);
    ASSERT_TRUE(mine);
    EXPECT_EQ(process_cmdline(*mine).value_or("").find("--renderer-cmd-prefix"), std::string::npos);
    EXPECT_EQ(profile_pid(profile_of(other)), other_pid) << "the other account's browser was hit";
    run_co([&]() -> asio::awaitable<bool> {
      co_await app->state().environments.stop(account_id);
      co_return true;
    }());
  }
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& m : fake.received()) {
    EXPECT_EQ(m.find("Browser.close"), std::string::npos) << m;
  }
}

// Frozen, the browser can neither answer nor end on SIGTERM; the switch must not start a second
// browser on the profile while the first still has its processes.
TEST_F(EnvironmentLifecycle, AFrozenBrowserIsGoneBeforeTheNextStarts) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const std::string page = pages.url("/shop?frozen");
  go_to(page);
  const auto old_tree = test::process_tree(*profile_pid(profile));
  test::Frozen frozen(old_tree);

  std::atomic<bool> done = false;
  std::atomic<std::size_t> most = 0;
  std::string seen_at_most;
  std::thread watch([&] {
    while (!done) {
      auto now = test::profile_browsers(profile);
      if (now.size() > most) {
        most = now.size();
        seen_at_most.clear();
        for (auto pid : now) {
          auto ps = test::parent_and_state(pid);
          seen_at_most += std::to_string(pid) + " parent " + std::to_string(ps ? ps->first : 0) +
                          " " + (ps ? ps->second : '?') + "; ";
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto window = call("detach_browser");
  done = true;
  watch.join();
  frozen.thaw();

  ASSERT_EQ(outcome_of(window), "ok");
  EXPECT_EQ(most.load(), 1u) << "two browsers ran on one profile: " << seen_at_most;
  EXPECT_EQ(test::await_gone(old_tree, 1s), std::vector<std::uint32_t>{});
  // Frozen, the browser did not answer: a fresh window on the home page.
  EXPECT_EQ((*window)["url"], pages.url("/home"));
  EXPECT_EQ(settled(false, pages.url("/home")), "");
}

// `merxel serve` in a session of its own, as a terminal starts it; ended with its group.
struct ServeProcess {
  ChildProcess child;
  std::uint16_t port = 0;
  ~ServeProcess() {
    ::kill(-static_cast<pid_t>(child.pid()), SIGKILL);
    for (int i = 0; i < 250 && !child.exited(); ++i) std::this_thread::sleep_for(20ms);
  }
  bool ended(std::chrono::milliseconds bound) {
    for (auto until = Clock::now() + bound; !child.exited() && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return child.exited();
  }
};

// Starts `merxel serve` as a terminal does, its output in `log`; once it names its address.
std::unique_ptr<ServeProcess> start_serve(const fs::path& log) {
  auto child = spawn_process({MERXEL_BIN, "serve"},
                             SpawnOptions{.own_session = true, .output_path = log.string()});
  if (!child) throw std::runtime_error(child.error());
  std::uint16_t port = 0;
  for (auto until = Clock::now() + 30s; port == 0 && Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (auto at = line.find("MERXEL_URL=http://127.0.0.1:"); at != std::string::npos) {
        port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 28)));
      }
    }
  }
  EXPECT_NE(port, 0) << "merxel serve did not start";
  return std::make_unique<ServeProcess>(std::move(*child), port);
}

// Browsers belong to the shops, not to the terminal the application was started from.
TEST_F(EnvironmentLifecycle, CtrlCOfServeLeavesTheBrowsersRunningAndTheNextStartFindsThem) {
  app.reset();  // the data directory is `merxel serve`'s now
  test::ScopedEnv dir("MERXEL_DATA_DIR", data.path().string());
  test::ScopedEnv token("MERXEL_SERVE_TOKEN", "lifecycle-token");
  const auto log = data.path() / "serve.txt";
  auto serve = [&] { return start_serve(log); };
  auto embed = [&](std::uint16_t port) {
    auto answer = test::http_request(port, "POST", "/invoke/embed_browser",
                                     {{"Authorization", "Bearer lifecycle-token"}},
                                     json{{"accountId", account_id}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  };

  auto first = serve();
  const auto browser_port = embed(first->port);
  const auto browser = profile_pid(profile);
  ASSERT_TRUE(browser);
  ::kill(-static_cast<pid_t>(first->child.pid()), SIGINT);
  ASSERT_TRUE(first->ended(10s)) << "merxel serve did not end on Ctrl-C";
  EXPECT_TRUE(test::alive(*browser)) << "the browser ended with the terminal";

  auto second = serve();
  EXPECT_EQ(embed(second->port), browser_port) << "the running browser was not found again";
  EXPECT_EQ(profile_pid(profile), browser);
  // The browser outlives the application: the tear-down stops it as the next start would.
}

TEST_F(EnvironmentLifecycle, UsageMatchesProcAndStopLeavesNoProcess) {
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  auto usage = app->call("environment_usage");
  ASSERT_TRUE(usage) << outcome_of(usage);
  ASSERT_EQ((*usage)["environments"].size(), 1u) << usage->dump();
  const auto& one = (*usage)["environments"][0];
  EXPECT_EQ(one["accountId"], account_id);
  EXPECT_EQ(one["pid"], profile_pid(profile).value_or(0));
  EXPECT_EQ(one["headless"], true);
  EXPECT_EQ(one["state"], "ready_headless");

  // Summed over the profile's processes, read independently right after; a browser on a quiet
  // page moves little between the two reads.
  std::uint64_t rss = 0, pss = 0;
  const auto processes = test::profile_processes(profile);
  for (auto pid : processes) {
    const auto rollup = test::read_proc("/proc/" + std::to_string(pid) + "/smaps_rollup");
    rss += test::rollup_bytes(rollup.value_or(""), "Rss:");
    pss += test::rollup_bytes(rollup.value_or(""), "Pss:");
  }
  EXPECT_EQ(one["processes"], processes.size());
  EXPECT_NEAR(one["rssBytes"].get<double>(), static_cast<double>(rss), 0.2 * rss);
  EXPECT_NEAR(one["pssBytes"].get<double>(), static_cast<double>(pss), 0.2 * pss);
  EXPECT_GT(pss, 20u << 20) << "a browser is more than 20 MiB";
  // The first reading covers the time since the browser started: it has worked by now.
  ASSERT_TRUE(one["cpuShare"].is_number()) << one.dump();
  EXPECT_GT(one["cpuShare"].get<double>(), 0.0);
  const double cores = std::thread::hardware_concurrency();
  auto again = app->call("environment_usage");
  ASSERT_TRUE(again);
  const auto& share = (*again)["environments"][0]["cpuShare"];
  if (share.is_number()) {
    EXPECT_LE(share.get<double>(), cores + 0.05);
  }

  auto stopped = call("stop_browser");
  ASSERT_TRUE(stopped) << outcome_of(stopped);
  EXPECT_EQ(stopped->dump(), R"({"accountId":)" + std::to_string(account_id) +
                                 R"(,"stopped":true,"dismissedDialogs":[]})");
  EXPECT_EQ(test::profile_processes(profile), std::vector<std::uint32_t>{});
  EXPECT_EQ((*app->call("environment_usage"))["environments"], json::array());
  // Stopping one that does not run is no error; an unknown account is the store's.
  EXPECT_EQ(outcome_of(call("stop_browser")), "ok");
  auto unknown = app->call("stop_browser", {{"accountId", 987654}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("账号不存在: 987654"), std::string::npos)
      << unknown.error().message;
}

// A browser the application started before it was killed is a running environment of the
// next start: listed with its cost, its page still reached.
TEST_F(EnvironmentLifecycle, BrowserOfAKilledAppIsAdoptedAtTheNextStart) {
  app.reset();  // the data directory is `merxel serve`'s now
  test::ScopedEnv dir("MERXEL_DATA_DIR", data.path().string());
  test::ScopedEnv token("MERXEL_SERVE_TOKEN", "lifecycle-token");
  const auto log = data.path() / "serve.txt";
  auto serve = [&] { return start_serve(log); };
  auto invoke = [&](std::uint16_t port, const std::string& command) {
    auto answer = test::http_request(port, "POST", "/invoke/" + command,
                                     {{"Authorization", "Bearer lifecycle-token"}},
                                     json{{"accountId", account_id}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body, nullptr, false);
  };

  auto first = serve();
  const auto browser_port = invoke(first->port, "embed_browser");
  const std::string page = pages.url("/shop?adopted=1");
  go_to(page, browser_port.get<std::uint16_t>());
  const auto browser = profile_pid(profile);
  ASSERT_TRUE(browser);
  ::kill(-static_cast<pid_t>(first->child.pid()), SIGKILL);
  ASSERT_TRUE(first->ended(10s));
  ASSERT_TRUE(test::alive(*browser));

  auto second = serve();
  const auto usage = invoke(second->port, "environment_usage");
  ASSERT_EQ(usage["environments"].size(), 1u) << usage.dump();
  EXPECT_EQ(usage["environments"][0]["accountId"], account_id);
  EXPECT_EQ(usage["environments"][0]["pid"], *browser);
  EXPECT_EQ(usage["environments"][0]["headless"], true);
  EXPECT_EQ(usage["environments"][0]["state"], "ready_headless") << "not taken in at start";
  EXPECT_EQ(run_co(current_url("", browser_port.get<std::uint16_t>())), page);
  // The page is still the view's: a picture of it comes through the new application.
  EXPECT_TRUE(invoke(second->port, "browser_frame").is_string());
  EXPECT_EQ(invoke(second->port, "embed_browser"), browser_port) << "started a second time";
  // And the new application stops it as its own.
  EXPECT_EQ(invoke(second->port, "stop_browser")["stopped"], true);
  EXPECT_EQ(test::profile_processes(profile), std::vector<std::uint32_t>{});
}

// The "mx-environment" events the application sends while it lives.
class StopEvents {
 public:
  explicit StopEvents(EventBus& bus) : bus_(bus) {
    id_ = bus.subscribe([this](const std::string& name, const Json& payload) {
      if (name != "mx-environment") return;
      std::lock_guard lock(mutex_);
      seen_.push_back(json::parse(payload.dump()));
    });
  }
  ~StopEvents() { bus_.unsubscribe(id_); }
  // The first event about the account, waiting up to `bound`; null when none came.
  json await_for(std::int64_t account_id, std::chrono::milliseconds bound) {
    for (auto until = Clock::now() + bound; Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      std::lock_guard lock(mutex_);
      for (const auto& event : seen_) {
        if (event["accountId"] == account_id) return event;
      }
    }
    return nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  EventBus& bus_;
  int id_ = 0;
  std::mutex mutex_;
  std::vector<json> seen_;
};

TEST_F(EnvironmentLifecycle, MemoryBudgetStopsTheLongestUnseenAndItComesBackOnItsPage) {
  StopEvents events(app->state().events);
  const auto second = add_account();
  {
    auto store = app->state().store.lock();
    ASSERT_TRUE(write_setting(**store, "memory_budget_mib", 1));
  }
  auto check = [&] {
    run_co(
        [&]() -> asio::awaitable<bool> {
          co_await app->state().budget->check();
          co_return true;
        }(),
        60s);
  };
  // Both count as looked at just now, however slowly the busy machine starts them.
  app->state().environments.set_watch_window(10min);
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const std::string page = pages.url("/shop?budget=1");
  go_to(page);
  ASSERT_EQ(outcome_of(call("embed_browser", second)), "ok");

  // Both were looked at just now: far above the budget, neither is stopped.
  check();
  EXPECT_FALSE(test::profile_processes(profile).empty());
  EXPECT_FALSE(test::profile_processes(profile_of(second)).empty());
  EXPECT_EQ(events.count(), 0u);

  // Once only the last one looked at counts as watched, the other one goes.
  app->state().environments.set_watch_window(0ms);
  check();
  const auto stopped = events.await_for(account_id, 1s);
  ASSERT_FALSE(stopped.is_null()) << "the first environment was not stopped";
  EXPECT_EQ(stopped["reason"], "memory_budget");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["budgetBytes"], 1 << 20);
  EXPECT_GT(stopped["totalPssBytes"].get<std::uint64_t>(), 1u << 20);
  EXPECT_EQ(test::profile_processes(profile), std::vector<std::uint32_t>{});
  EXPECT_FALSE(test::profile_processes(profile_of(second)).empty()) << "the one looked at went";

  // "启动并打开": the view asks for it again, and it is back where it was. Now the second one
  // is the one looked at longest ago, and the check after this start stops it.
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  EXPECT_EQ(settled(true, page), "");
  const auto next = events.await_for(second, 30s);
  ASSERT_FALSE(next.is_null()) << "the check after the start did not run";
  EXPECT_EQ(test::await_gone(test::profile_processes(profile_of(second)), 10s),
            std::vector<std::uint32_t>{});
  EXPECT_EQ(settled(true, page), "") << "the one just started was stopped";
}

// A shop page that counts its visibility changes and keeps changing what it shows.
constexpr const char* kCountingPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>店铺</title></head><body>"
    "<div id='n' style='font:64px sans-serif'>0</div><script>window.visibilityChanges = 0;"
    "document.addEventListener('visibilitychange', () => { window.visibilityChanges++; });"
    "let n = 0; setInterval(() => { document.getElementById('n').textContent = ++n; }, 100);"
    "</script></body></html>";

// An environment nobody works with is parked: hidden to its page, so nothing is drawn, while the
// page and its session stay. A streamed one is watched. The wall's card pictures show a parked
// page as it stands without showing it again: for a minute of them, at the wall's pace, the
// page sees no change of visibility, and each picture is of the page as it is then. Input, a
// viewer, shows it again.
TEST_F(EnvironmentLifecycle, AParkedEnvironmentStaysParkedUnderItsCardAndInputShowsItAgain) {
  auto& environments = app->state().environments;
  const auto park = [&] { return run_co(environments.park_unwatched(), 60s); };
  const auto parked_in_usage = [&] {
    auto usage = app->call("environment_usage");
    return usage && (*usage)["environments"].size() == 1 &&
           (*usage)["environments"][0]["parked"] == true;
  };
  const auto card = [&]() -> std::string {
    auto shot =
        app->call("browser_frame", {{"accountId", account_id}, {"quality", 45}, {"scale", 0.45}});
    return shot ? shot->get<std::string>() : outcome_of(shot);
  };
  pages.set("/counting", kCountingPage);
  environments.set_watch_window(10min);
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const std::string page = pages.url("/counting");
  go_to(page);
  const auto port = account().debug_port.value_or(0);

  EXPECT_EQ(park(), std::vector<std::int64_t>{}) << "parked just after it was looked at";
  environments.set_watch_window(0ms);
  // A stand-in for a stream: the table names it, whatever task that is.
  (**app->state().streams.lock())[account_id] = 0;
  EXPECT_EQ(park(), std::vector<std::int64_t>{}) << "a streamed environment was parked";
  (*app->state().streams.lock())->clear();
  // The application's own parking watch may come first; either way it ends parked.
  park();
  ASSERT_TRUE(parked_in_usage());
  ASSERT_EQ(evaluate(port, "document.visibilityState"), "hidden");
  const json changes_before = evaluate(port, "window.visibilityChanges");

  // The wall: a card picture every 4 s for a minute, with the watch window as the app has it.
  environments.set_watch_window(10s);
  std::set<std::string> pictures;
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (auto next = std::chrono::steady_clock::now(); next < until; next += 4s) {
    std::this_thread::sleep_until(next);  // the wall's pace, not a wait for a state
    const auto shot = card();
    ASSERT_GT(shot.size(), 100u) << shot;
    pictures.insert(shot);
    park();
    EXPECT_TRUE(parked_in_usage()) << "a card picture showed the parked page again";
  }
  EXPECT_EQ(evaluate(port, "document.visibilityState"), "hidden");
  EXPECT_EQ(evaluate(port, "window.visibilityChanges"), changes_before)
      << "the page saw its visibility change while its card was polled";
  EXPECT_GT(pictures.size(), 10u) << "the card pictures did not follow the page";
  // Still watched for the budget: its card was looked at just now.
  EXPECT_TRUE(environments.viewing().last_viewed(account_id).has_value());

  ASSERT_EQ(outcome_of(app->call("browser_scroll", {{"accountId", account_id}, {"dy", 0}})), "ok");
  EXPECT_FALSE(parked_in_usage());
  EXPECT_EQ(evaluate(port, "document.visibilityState"), "visible");
  EXPECT_EQ(settled(true, page), "") << "parking moved the page";
}

// An environment parked when the application quits is still minimised when the next start
// takes it in: it is taken in parked, and the first viewer (input here) shows it again.
TEST_F(EnvironmentLifecycle, AnEnvironmentParkedWhenTheAppQuitsIsShownAgainAfterTheNextStart) {
  const auto parked_in_usage = [&] {
    auto usage = app->call("environment_usage");
    return usage && (*usage)["environments"].size() == 1 &&
           (*usage)["environments"][0]["parked"] == true;
  };
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  const auto port = account().debug_port.value_or(0);
  app->state().environments.set_watch_window(0ms);
  // The application's own parking watch may come first; either way it ends parked.
  run_co(app->state().environments.park_unwatched(), 60s);
  ASSERT_TRUE(parked_in_usage());
  ASSERT_EQ(evaluate(port, "document.visibilityState"), "hidden");

  app->close();
  app.reset();
  app.emplace(data.path());
  for (auto until = Clock::now() + 30s;
       app->state().environments.state(account_id) != EnvironmentState::ReadyHeadless &&
       Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
  }
  ASSERT_EQ(app->state().environments.state(account_id), EnvironmentState::ReadyHeadless);
  EXPECT_TRUE(parked_in_usage()) << "taken in as drawing while it is minimised";
  ASSERT_EQ(outcome_of(app->call("browser_scroll", {{"accountId", account_id}, {"dy", 0}})), "ok");
  EXPECT_EQ(evaluate(port, "document.visibilityState"), "visible");
  EXPECT_FALSE(parked_in_usage());
}

// Pictures share one page connection while the environment is watched. A restart, a stop or the
// end of the watch lets go of it, and the next picture opens another on the browser that runs
// then.
TEST_F(EnvironmentLifecycle, PicturesKeepOnePageConnectionWhileTheBrowserRuns) {
  auto& environments = app->state().environments;
  environments.set_watch_window(10min);
  const auto wall_picture = [&]() -> std::string {
    auto shot =
        app->call("browser_frame", {{"accountId", account_id}, {"quality", 45}, {"scale", 0.45}});
    if (!shot) return outcome_of(shot);
    auto size = test::jpeg_size(shot->get<std::string>());
    return size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "not a JPEG";
  };
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wall_picture(), "648x405");
  EXPECT_EQ(environments.kept_pages(), 1u);

  // A window on the same page: another browser.
  ASSERT_EQ(outcome_of(call("detach_browser")), "ok");
  EXPECT_EQ(environments.kept_pages(), 0u);
  EXPECT_EQ(wall_picture(), "648x405");
  EXPECT_EQ(environments.kept_pages(), 1u);

  ASSERT_EQ(outcome_of(call("stop_browser")), "ok");
  EXPECT_EQ(environments.kept_pages(), 0u);
  EXPECT_EQ(wall_picture(), "浏览器环境错误: 没有可用的页面");
  ASSERT_EQ(outcome_of(call("embed_browser")), "ok");
  EXPECT_EQ(wall_picture(), "648x405");

  environments.set_watch_window(0ms);
  run_co(environments.park_unwatched(), 60s);
  EXPECT_EQ(environments.kept_pages(), 0u) << "kept after the watch ended";
  EXPECT_EQ(wall_picture(), "648x405");
}

}  // namespace
}  // namespace merxel
