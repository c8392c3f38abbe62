// A real browser failing under the application's commands: frozen, killed in the middle of a
// command or a stream, started on a profile path full of shell characters, and switched
// between headless and headed many times. Each ends with its own text in time, leaves no
// process, zombie or descriptor behind and loses nothing from the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app_state.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "support/cdp_run.hpp"
#include "support/faults_browser_procs.hpp"
#include "support/faults_probe.hpp"
#include "support/fixture_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/view_fixture_pages.hpp"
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

using test::outcome_of;

// A command's answer and how long it took.
struct Timed {
  Reply reply;
  Clock::duration took;
};

// The events the application emits, as they arrive.
class EventLog {
 public:
  struct Entry {
    std::string name;
    Json payload;
    Clock::time_point at;
  };

  explicit EventLog(EventBus& bus) : bus_(bus) {
    id_ = bus_.subscribe([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex_);
      entries_.push_back({name, payload, Clock::now()});
      arrived_.notify_all();
    });
  }
  ~EventLog() { bus_.unsubscribe(id_); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Waits (bounded) until `count` events named `name` have arrived after `since`; the last of
  // them.
  std::optional<Entry> await(const std::string& name, std::size_t count, Clock::time_point since,
                             std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    std::optional<Entry> found;
    arrived_.wait_for(lock, bound, [&] {
      std::size_t seen = 0;
      for (const auto& e : entries_) {
        if (e.name == name && e.at >= since && ++seen == count) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<Entry> named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  EventBus& bus_;
  int id_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
};

std::vector<std::uint32_t> zombie_children(std::chrono::milliseconds bound = 2s) {
  // A child that has just ended is reaped a moment later; only one that stays is a fault.
  const auto until = Clock::now() + bound;
  auto zombies = test::zombie_children();
  while (!zombies.empty() && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    zombies = test::zombie_children();
  }
  return zombies;
}

// The sockets of this process whose local port is `port`: the fixture site's listener and the
// connections it accepted, which the browser keeps alive or closes as it likes.
std::set<std::string> sockets_on(std::uint16_t port) {
  std::set<std::string> found;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        found.insert("socket:[" + inode + "]");
      }
    }
  }
  return found;
}

// The descriptors the application holds: this process's, without the fixture site's sockets.
std::vector<std::string> app_fds(std::uint16_t site_port) {
  const auto site = sockets_on(site_port);
  auto fds = test::open_fds();
  std::erase_if(fds, [&](const std::string& fd) {
    const auto arrow = fd.find(" -> ");
    return arrow != std::string::npos && site.contains(fd.substr(arrow + 4));
  });
  return fds;
}

// The descriptors the application holds once the count has stayed the same for a moment: the
// closing of a connection that just ended is not a descriptor held.
std::size_t quiet_fds(std::uint16_t site_port) {
  auto n = app_fds(site_port).size();
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    auto again = app_fds(site_port).size();
    if (again == n) break;
    n = again;
  }
  return n;
}

// Waits (bounded) until the application holds no more descriptors than `baseline`; the count.
std::size_t fds_settle(std::size_t baseline, std::uint16_t site_port) {
  const auto until = Clock::now() + 5s;
  auto n = app_fds(site_port).size();
  while (n > baseline && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    n = app_fds(site_port).size();
  }
  return n;
}

// One account on a platform whose pages the test serves, in the application as start-up builds
// it. Everything the test started is stopped afterwards, also when it failed.
class BrowserFaults : public ::testing::Test {
 protected:
  void SetUp() override { open_app({}); }

  void open_app(const fs::path& data_dir) {
    pages.set("/moving", test::kViewMovingPage);
    pages.set("/still",
              "<!doctype html><html><head><meta charset='utf-8'><title>静止</title>"
              "</head><body><p>店铺后台</p></body></html>");
    app.emplace(data_dir);
    {
      auto store = app->state().store.lock();
      ASSERT_TRUE(store);
      auto added = test::add_fixture_platform(
          **store, {.site_url = pages.base(), .login_url = start_url(), .home_url = start_url()});
      ASSERT_TRUE(added) << added.error().display();
    }
    std::int64_t platform_id = 0;
    const Json platforms = app->call("list_platforms").value();
    for (const auto& p : platforms) {
      if (p["code"] == "fixture") platform_id = p["id"];
    }
    auto account = app->call("create_account", {{"platformId", platform_id}});
    ASSERT_TRUE(account) << outcome_of(account);
    account_id = (*account)["id"];
    profile = (*account)["profile_path"];
    stored = accounts_kept();
  }

  void TearDown() override {
    if (!app || account_id == 0) return;
    // A stream that still runs would keep the runtime busy forever.
    if (auto streams = app->state().streams.lock()) {
      for (auto& [id, task] : **streams) app->state().tasks.cancel(task);
      (*streams)->clear();
    }
    auto port = account().debug_port;
    run_co(
        [&]() -> asio::awaitable<bool> {
          co_await shutdown_browser(app->state().browser_host.browsers(), account_id, port,
                                    profile);
          co_return true;
        }(),
        40s);
    auto left = test::await_gone(test::profile_processes(profile), 10s);
    for (auto pid : left) signal_process(pid, SIGKILL);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the profile outlived the stop";
    EXPECT_EQ(zombie_children(), std::vector<std::uint32_t>{});
    EXPECT_EQ(accounts_kept(), stored) << "the store changed";
    app.reset();
  }

  virtual std::string start_path() const { return "/moving"; }
  std::string start_url() const { return pages.url(start_path()); }

  Account account() {
    auto store = app->state().store.lock();
    return *(*store)->get_account(account_id);
  }

  // What identifies each stored account. Ports change with every restart and a page on the
  // platform marks the account signed in; the rest must survive every fault.
  Json accounts_kept() {
    Json kept = Json::array();
    const Json accounts = app->call("list_accounts", json::object()).value();
    for (const auto& a : accounts) {
      kept.push_back({{"id", a["id"]},
                      {"platform_id", a["platform_id"]},
                      {"label", a["label"]},
                      {"profile_path", a["profile_path"]}});
    }
    return kept;
  }

  Timed call(const std::string& name, json args = json::object(),
             std::chrono::milliseconds bound = 60s) {
    args["accountId"] = account_id;
    const auto started = Clock::now();
    auto reply = app->call(name, std::move(args), bound);
    return {std::move(reply), Clock::now() - started};
  }

  std::future<Timed> call_async(const std::string& name, json args = json::object()) {
    return std::async(std::launch::async, [this, name, args] { return call(name, args); });
  }

  // The address the account's page shows on the port, once it shows `url` (bounded).
  std::string shown_on(std::uint16_t port, const std::string& url) {
    std::string shown;
    for (auto until = Clock::now() + 15s; Clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      shown = run_co([&]() -> asio::awaitable<std::string> {
        co_return (co_await current_url("", port)).value_or("");
      }());
      if (shown == url) break;
    }
    return shown;
  }

  // The environment made ready headless by the command; its port, once its page has loaded.
  std::uint16_t embed() {
    auto r = call("embed_browser");
    if (!r.reply || !r.reply->is_number_unsigned()) {
      ADD_FAILURE() << "embed_browser: " << outcome_of(r.reply);
      return 0;
    }
    const std::uint16_t port = *r.reply;
    EXPECT_EQ(shown_on(port, start_url()), start_url());
    return port;
  }

  std::uint32_t browser_pid() {
    return recorded_pid(app->state().browser_host.browsers(), account_id).value_or(0);
  }

  // Processes of the profile that are not part of the current browser: left over from one
  // that was stopped or killed. Given a moment to end.
  std::vector<std::uint32_t> strays() {
    const auto pid = browser_pid();
    auto current = pid ? test::process_tree(pid) : std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> others;
    for (auto pid : test::profile_processes(profile)) {
      if (std::ranges::find(current, pid) == current.end()) others.push_back(pid);
    }
    return test::await_gone(others, 5s);
  }

  test::TempDir scratch;
  test::ViewPages pages;
  // A picture keeps its page connection while the environment is watched; what the end of the
  // watch lets go of is what must not outlive it.
  void let_go_of_kept_pages() { app->state().environments.drop_kept_pages(); }

  std::optional<test::TestApp> app;
  std::int64_t account_id = 0;
  std::string profile;
  Json stored;
};

TEST_F(BrowserFaults, FrozenBrowserEndsEveryPendingCommandInTimeAndServesAgainWhenResumed) {
  const std::uint16_t port = embed();
  ASSERT_NE(port, 0);
  const auto fds = quiet_fds(pages.port());
  EventLog events(app->state().events);
  const std::string frame_event = "mx-frame-" + std::to_string(account_id);
  const std::string error_event = "mx-stream-error-" + std::to_string(account_id);
  ASSERT_EQ(outcome_of(call("start_stream").reply), "ok");
  ASSERT_TRUE(events.await(frame_event, 2, Clock::now() - 1s, 10s)) << "no frames before";

  {
    test::Frozen frozen(test::process_tree(browser_pid()));
    const auto frozen_at = Clock::now();
    // The open stream only sees silence: it reports nothing.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(events.named(error_event).empty());

    auto picture = call_async("browser_frame", {{"scale", 0.45}});
    auto status = call_async("login_status");
    // A new stream replaces the silent one, which ends quietly.
    auto stream = call_async("start_stream");
    const auto asked = Clock::now();

    auto p = picture.get();
    EXPECT_EQ(outcome_of(p.reply), "浏览器环境错误: 没有可用的页面");
    EXPECT_LT(p.took, 3s);
    auto s = status.get();
    ASSERT_TRUE(s.reply) << outcome_of(s.reply);
    EXPECT_EQ((*s.reply)["running"], false);
    EXPECT_EQ((*s.reply)["note"], "调试端口无响应，窗口可能已关闭");
    EXPECT_LT(s.took, 3s);
    auto started = stream.get();
    EXPECT_EQ(outcome_of(started.reply), "ok");
    EXPECT_LT(started.took, 1s);
    auto failed = events.await(error_event, 1, asked, 3s);
    ASSERT_TRUE(failed) << "the stream started while frozen never ended";
    EXPECT_EQ(failed->payload,
              (Json{{"error", "浏览器环境错误: 没有可用的页面"}, {"code", "browser.no_page"}}));

    std::this_thread::sleep_until(frozen_at + 10s);
  }

  // Resumed: the browser answers again, and the next commands work.
  Json s;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    s = call("login_status").reply.value_or(Json());
    if (s.value("running", false)) break;
  }
  EXPECT_EQ(s["running"], true) << s;
  auto p = call("browser_frame", {{"scale", 0.45}});
  ASSERT_TRUE(p.reply) << outcome_of(p.reply);
  EXPECT_TRUE(test::jpeg_size(p.reply->get<std::string>()));
  const auto restarted = Clock::now();
  ASSERT_EQ(outcome_of(call("start_stream").reply), "ok");
  EXPECT_TRUE(events.await(frame_event, 2, restarted, 10s)) << "no frames after the freeze";
  ASSERT_EQ(outcome_of(call("stop_stream").reply), "ok");

  EXPECT_EQ(events.named(error_event).size(), 1u);
  EXPECT_EQ(account().debug_port, port);
  let_go_of_kept_pages();
  EXPECT_LE(fds_settle(fds, pages.port()), fds) << test::describe(app_fds(pages.port()));
}

// Its pages frozen, the browser still lists them and accepts connections, but no page answers:
// the call waits out its own bound.
TEST_F(BrowserFaults, FrozenPagesEndTheCallInProgressAtItsBound) {
  const std::uint16_t port = embed();
  ASSERT_NE(port, 0);
  const auto fds = quiet_fds(pages.port());
  {
    test::Frozen frozen(test::renderers_of(browser_pid()));
    auto p = call("browser_frame");
    EXPECT_TRUE(outcome_of(p.reply).starts_with("浏览器环境错误: ") &&
                outcome_of(p.reply).ends_with(" 超时"))
        << outcome_of(p.reply);
    EXPECT_GE(p.took, 6s);
    EXPECT_LT(p.took, 9s);
  }
  auto p = call("browser_frame");
  EXPECT_EQ(outcome_of(p.reply), "ok");
  EXPECT_EQ(account().debug_port, port);
  let_go_of_kept_pages();
  EXPECT_LE(fds_settle(fds, pages.port()), fds) << test::describe(app_fds(pages.port()));
}

// Frozen, the browser is given up: the probe starts the environment afresh, and the old
// browser's processes end once they run again.
TEST_F(BrowserFaults, ProbeOfAFrozenBrowserStartsTheEnvironmentAfreshInTime) {
  const std::uint16_t port = embed();
  ASSERT_NE(port, 0);
  const auto old_tree = test::process_tree(browser_pid());
  const auto fds = quiet_fds(pages.port());

  test::Frozen frozen(old_tree);
  const auto frozen_at = Clock::now();
  auto probed = call("probe_identity");
  ASSERT_TRUE(probed.reply) << outcome_of(probed.reply);
  EXPECT_EQ((*probed.reply)["url"], start_url());
  EXPECT_EQ((*probed.reply)["source"], "dom");
  EXPECT_LT(probed.took, 25s);
  const auto now_port = account().debug_port;
  EXPECT_NE(now_port, port);
  EXPECT_TRUE(is_headless(browser_pid()));

  std::this_thread::sleep_until(frozen_at + 10s);
  frozen.thaw();
  EXPECT_EQ(test::await_gone(old_tree, 10s), std::vector<std::uint32_t>{});
  EXPECT_EQ(test::profile_browsers(profile), std::vector<std::uint32_t>{browser_pid()});
  EXPECT_EQ(outcome_of(call("browser_frame").reply), "ok");
  let_go_of_kept_pages();
  EXPECT_LE(fds_settle(fds, pages.port()), fds) << test::describe(app_fds(pages.port()));
}

TEST_F(BrowserFaults, BrowserKilledDuringACommandOrAStream) {
  const std::string error_event = "mx-stream-error-" + std::to_string(account_id);
  const std::string frame_event = "mx-frame-" + std::to_string(account_id);
  std::optional<std::size_t> fds;
  EventLog events(app->state().events);

  // The command waits inside a call to the page (its renderers are frozen) when the browser
  // is killed.
  struct Case {
    const char* command;
    std::string text;  // what the command ends with; "ok" for a success
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {"browser_frame", "浏览器环境错误: CDP 连接已断开", 2s},
      // The probe gives up on the dead browser and starts the environment again.
      {"probe_identity", "ok", 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_NE(embed(), 0);
    if (!fds) fds = quiet_fds(pages.port());
    const auto killed = browser_pid();
    const auto tree = test::process_tree(killed);
    test::Frozen pages_frozen(test::renderers_of(killed));
    auto pending = call_async(c.command);
    ASSERT_EQ(pending.wait_for(1s), std::future_status::timeout) << "the page answered";
    const auto kill_at = Clock::now();
    signal_process(killed, SIGKILL);
    auto r = pending.get();
    EXPECT_EQ(outcome_of(r.reply), c.text);
    EXPECT_LT(Clock::now() - kill_at, c.below);
    pages_frozen.thaw();
    EXPECT_EQ(test::await_gone(tree, 10s), std::vector<std::uint32_t>{});
  }
  EXPECT_EQ(call("probe_identity").reply.value_or(Json())["url"], start_url());

  // A stream: its one error event, at once.
  const auto streamed = Clock::now();
  ASSERT_EQ(outcome_of(call("start_stream").reply), "ok");
  ASSERT_TRUE(events.await(frame_event, 2, streamed, 10s));
  const auto killed = browser_pid();
  const auto tree = test::process_tree(killed);
  const auto kill_at = Clock::now();
  signal_process(killed, SIGKILL);
  auto failed = events.await(error_event, 1, streamed, 3s);
  ASSERT_TRUE(failed) << "the stream did not end";
  EXPECT_EQ(failed->payload,
            (Json{{"error", "浏览器环境错误: CDP 连接已断开"}, {"code", "browser"}}));
  EXPECT_LT(failed->at - kill_at, 2s);
  EXPECT_EQ(test::await_gone(tree, 10s), std::vector<std::uint32_t>{});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.named(error_event).size(), 1u);

  // The next start brings the environment back.
  ASSERT_NE(embed(), 0);
  EXPECT_EQ(outcome_of(call("browser_frame").reply), "ok");
  let_go_of_kept_pages();
  EXPECT_LE(fds_settle(*fds, pages.port()), *fds) << test::describe(app_fds(pages.port()));
}

// A data directory, and so a profile path, made of the characters a shell would act on.
class OddProfilePath : public BrowserFaults {
 protected:
  void SetUp() override {
    markers = {scratch / "by-semicolon", scratch / "by-dollar", scratch / "by-backquote"};
    odd = scratch / ("数据 目录 \"双引号\" '单引号' ;touch " + markers[0].string() + "; $(touch " +
                     markers[1].string() + ") `touch " + markers[2].string() + "` & | > 换\n行");
    open_app(odd);
  }
  std::vector<fs::path> markers;
  fs::path odd;
};

TEST_F(OddProfilePath, ReachesTheBrowserByteForByteAndRunsNothing) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  ASSERT_TRUE(profile.starts_with(odd.string() + "/profiles/")) << profile;

  // Each argument whole in the process's command line. The browser may rewrite that into one
  // line of blanks (its process title), so an argument ends at a NUL, a blank or the end.
  auto missing_of = [](std::uint32_t pid, const std::vector<std::string>& expected) {
    const std::string line = process_cmdline(pid).value_or("");
    auto separator = [&](std::size_t at) { return line[at] == '\0' || line[at] == ' '; };
    std::string missing;
    for (const auto& e : expected) {
      bool found = false;
      for (auto at = line.find(e); at != std::string::npos && !found; at = line.find(e, at + 1)) {
        const auto end = at + e.size();
        found = (at == 0 || separator(at - 1)) && (end == line.size() || separator(end));
      }
      if (!found) missing += "[" + e + "] ";
    }
    return missing;
  };
  const std::uint16_t port = embed();
  ASSERT_NE(port, 0);
  const auto headless = browser_pid();
  // The browser picks its own DevTools port (0) and names it in the profile. A headless one
  // starts blank and is sent to its page once its face is kept over DevTools.
  EXPECT_EQ(
      missing_of(headless, launch_args(profile, "about:blank", {.form = BrowserForm::Headless})),
      "");
  EXPECT_EQ(shown_on(port, start_url()), start_url());
  EXPECT_EQ(profile_pid(profile), headless);
  EXPECT_TRUE(fs::is_directory(profile));

  auto window = call("detach_browser");
  ASSERT_TRUE(window.reply) << outcome_of(window.reply);
  const std::uint32_t headed = (*window.reply)["pid"];
  const std::uint16_t window_port = (*window.reply)["port"];
  EXPECT_EQ(missing_of(headed, launch_args(profile, start_url(),
                                           {.form = BrowserForm::AppWindow,
                                            .window = {.width = 1280, .height = 800}})),
            "");
  EXPECT_EQ(shown_on(window_port, start_url()), start_url());

  // As after a restart of the application: the profile's path is all that finds its processes.
  {
    auto table = app->state().browser_host.browsers().lock();
    ASSERT_TRUE(table);
    (*table)->clear();
  }
  ASSERT_FALSE(test::profile_processes(profile).empty());
  run_co([&]() -> asio::awaitable<bool> {
    co_await shutdown_browser(app->state().browser_host.browsers(), account_id, std::nullopt,
                              profile);
    co_return true;
  }());
  EXPECT_EQ(test::await_gone(test::process_tree(headed), 10s), std::vector<std::uint32_t>{});

  for (const auto& m : markers) EXPECT_FALSE(fs::exists(m)) << m;
  auto listed = app->call("list_accounts", json::object());
  ASSERT_TRUE(listed && listed->size() == 1) << outcome_of(listed);
  EXPECT_EQ((*listed)[0]["profile_path"], profile);
}

// Switching back and forth restarts the browser on the same profile each time: every start
// must find the profile free, and every stop must take all of the old browser with it.
class SwitchCycles : public BrowserFaults {
 protected:
  std::string start_path() const override { return "/still"; }
};

TEST_F(SwitchCycles, HeadlessHeadedHeadlessLeavesOneBrowserAndNoSingletonFailure) {
  ASSERT_TRUE(std::getenv("DISPLAY"))
      << "headed windows need a display: run under scripts/test-env";
  int cycles = 100;
  if (const char* n = std::getenv("MERXEL_TEST_SWITCH_CYCLES"); n && *n) cycles = std::atoi(n);
  // Each start writes its own log into the profile: read after every switch.
  const std::string browser_log = profile + "/" + kBrowserLogName;
  auto log_text = [&] {
    std::ifstream in(browser_log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };

  ASSERT_NE(embed(), 0);
  const auto fds = quiet_fds(pages.port());
  // What must hold after each switch: one browser of the profile, in the right form, answering
  // on the stored port with the same page, and nothing of an earlier one.
  auto check = [&](bool want_headless, std::uint16_t port) -> std::string {
    const auto pid = browser_pid();
    if (pid == 0) return "no browser recorded";
    if (is_headless(pid) != want_headless) return "wrong form";
    if (account().debug_port != port) return "port not stored";
    if (auto shown = shown_on(port, start_url()); shown != start_url()) return "shows " + shown;
    if (auto mains = test::profile_browsers(profile); mains != std::vector<std::uint32_t>{pid}) {
      return std::to_string(mains.size()) + " browsers of the profile";
    }
    if (auto s = strays(); !s.empty()) return std::to_string(s.size()) + " stray processes";
    if (!zombie_children().empty()) return "a zombie";
    const auto output = log_text();
    if (output.find("ProcessSingleton") != std::string::npos ||
        output.find("existing browser session") != std::string::npos) {
      return "the profile was in use: " + output;
    }
    return "";
  };

  const auto started = Clock::now();
  for (int i = 0; i < cycles; ++i) {
    auto window = call("detach_browser");
    ASSERT_TRUE(window.reply) << "cycle " << i << ": " << outcome_of(window.reply);
    ASSERT_EQ(check(false, (*window.reply)["port"]), "") << "cycle " << i << ", headed";
    auto embedded = call("embed_browser");
    ASSERT_TRUE(embedded.reply) << "cycle " << i << ": " << outcome_of(embedded.reply);
    ASSERT_EQ(check(true, *embedded.reply), "") << "cycle " << i << ", headless";
  }
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();
  std::cout << cycles << " headless → headed → headless cycles in " << took << " s\n";
  RecordProperty("cycles", cycles);
  RecordProperty("seconds", std::to_string(took));

  let_go_of_kept_pages();
  EXPECT_LE(fds_settle(fds, pages.port()), fds) << test::describe(app_fds(pages.port()));
}

}  // namespace
}  // namespace merxel
