// The environment owner's state machine against a host that only pretends to run browsers: which
// operation in which state leaves which state and starts or stops what, and how operations on
// one account overlap.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/proxy.hpp"
#include "browser/environment_supervisor.hpp"
#include "browser/pages.hpp"
#include "store/sqlite_store.hpp"
#include "support/cdp_run.hpp"
#include "support/fixture_platform.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using test::run_co;

constexpr const char* kHome = "https://shop.test/home";
constexpr const char* kLogin = "https://shop.test/login";
constexpr const char* kOrders = "https://shop.test/orders";

// Where a start waits until the test lets it go on.
// The timer lives in the waiting coroutine, so it never outlives the test's runtime.
struct Gate {
  asio::steady_timer* waiting = nullptr;
  bool open = false;
  asio::awaitable<void> pass() {
    if (open) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    waiting = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting = nullptr;
  }
  void release() {
    open = true;
    if (waiting) waiting->cancel();
  }
};

// One pretended browser per account, and a log of what the owner asked for.
class FakeHost final : public BrowserHost {
 public:
  struct Browser {
    BrowserForm form = BrowserForm::Headless;
    std::string address;
    std::uint16_t port = 0;
    std::optional<std::string> proxy_server;
    bool minimised = false;
  };

  std::map<std::int64_t, Browser> running;
  std::vector<std::string> log;
  // What the next start fails with instead of starting; none: it starts.
  std::optional<AppError> start_fails;
  // With one, the next start waits there.
  Gate* gate = nullptr;
  // Ends the browser while the next start waits at the gate (after its stop).
  bool dies_while_starting = false;
  // The browsers run but answer on their ports too late: only their processes are seen.
  bool slow = false;

  asio::awaitable<Observed> observe(const EnvironmentRecord& record) override {
    Observed seen;
    auto it = running.find(record.id);
    if (it == running.end()) co_return seen;
    seen.pid = static_cast<std::uint32_t>(1000 + record.id);
    seen.headless = it->second.form == BrowserForm::Headless;
    seen.app_window = it->second.form == BrowserForm::AppWindow;
    seen.proxy_server = it->second.proxy_server;
    if (slow || !record.stored_port || it->second.port != *record.stored_port) co_return seen;
    seen.ours = true;
    seen.address = it->second.address;
    co_return seen;
  }

  asio::awaitable<Result<Started>> start(const EnvironmentRecord& record, StartPlan plan) override {
    log.push_back(std::string("start ") + form_name(plan.form) + " " + plan.url);
    if (Gate* waiting = std::exchange(gate, nullptr)) co_await waiting->pass();
    if (auto failure = std::exchange(start_fails, std::nullopt)) co_return fail(*failure);
    const std::uint16_t port = next_port_++;
    running[record.id] = Browser{
        .form = plan.form, .address = plan.url, .port = port, .proxy_server = record.proxy_server};
    co_return Started{
        .pid = static_cast<std::uint32_t>(1000 + record.id), .port = port, .shown = plan.url};
  }

  asio::awaitable<void> stop(const EnvironmentRecord& record) override {
    log.push_back("stop");
    running.erase(record.id);
    co_return;
  }

  std::optional<std::uint32_t> bring_forward(const EnvironmentRecord& record,
                                             const Observed&) override {
    log.push_back("forward");
    return static_cast<std::uint32_t>(1000 + record.id);
  }

  asio::awaitable<Status> set_parked(const EnvironmentRecord& record, bool parked) override {
    log.push_back(parked ? "park" : "show");
    if (auto it = running.find(record.id); it != running.end()) it->second.minimised = parked;
    co_return Status{};
  }

  asio::awaitable<Result<bool>> is_parked(const EnvironmentRecord& record) override {
    auto it = running.find(record.id);
    if (it == running.end()) co_return fail(not_started());
    co_return it->second.minimised;
  }

  asio::awaitable<void> keep_adopted(const EnvironmentRecord&, const Observed&) override {
    co_return;
  }

  PageDialogs& dialogs() override { return dialogs_; }
  PageDialogs dialogs_;

  // Runs `form` on the account's stored port as if an earlier run had left it.
  void leave_running(std::int64_t id, std::uint16_t port, BrowserForm form,
                     bool minimised = false) {
    running[id] = Browser{.form = form, .address = kOrders, .port = port, .minimised = minimised};
  }

 private:
  static const char* form_name(BrowserForm form) {
    switch (form) {
      case BrowserForm::Headless:
        return "headless";
      case BrowserForm::AppWindow:
        return "app";
      case BrowserForm::StandardWindow:
        break;
    }
    return "window";
  }

  std::uint16_t next_port_ = 40000;
};

// How the log names a start.
std::string start(const char* form, const char* url) {
  return std::string("start ") + form + " " + url;
}

// Lets every other coroutine that is ready run first.
asio::awaitable<void> yield(int times = 8) {
  for (int i = 0; i < times; ++i) co_await asio::post(asio::use_awaitable);
}

enum class Op { EnsureHeadless, ShowHeaded, OpenLogin, Stop };

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    auto opened = SqliteStore::open((tmp.path() / "merxel.db").string());
    EXPECT_TRUE(opened && opened->migrate());
    auto platform = test::add_fixture_platform(*opened, {"https://shop.test", kLogin, kHome});
    EXPECT_TRUE(platform);
    for (std::int64_t* id : {&account, &other}) {
      auto made = opened->create_account(
          *platform, "shop", (tmp.path() / "profile").string() + std::to_string(id == &other));
      EXPECT_TRUE(made);
      *id = made->id;
    }
    store.emplace(std::move(*opened));
    environments = std::make_unique<EnvironmentSupervisor>(*store, host);
  }

  // Puts the account in `state` the way a running application gets there.
  void bring_to(EnvironmentState state) {
    if (state == EnvironmentState::Stopped) return;
    constexpr std::uint16_t kPort = 39000;
    ASSERT_TRUE((**store->lock()).set_debug_port(account, kPort));
    host.leave_running(
        account, kPort,
        state == EnvironmentState::ReadyHeadless ? BrowserForm::Headless : BrowserForm::AppWindow);
    run_co(environments->adopt_running());
    ASSERT_EQ(environments->state(account), state);
    host.log.clear();
  }

  static std::string code_of(const Status& done) {
    return done ? std::string("ok") : std::string(done.error().code());
  }

  Status run(Op op) {
    return run_co([&]() -> asio::awaitable<Status> {
      switch (op) {
        case Op::EnsureHeadless: {
          auto r = co_await environments->ensure_headless(account, PageFor::Check);
          co_return r ? Status{} : fail(r.error());
        }
        case Op::ShowHeaded: {
          auto r = co_await environments->show_headed(account);
          co_return r ? Status{} : fail(r.error());
        }
        case Op::OpenLogin: {
          auto r = co_await environments->open_login(account);
          co_return r ? Status{} : fail(r.error());
        }
        case Op::Stop:
          co_await environments->stop(account);
          co_return Status{};
      }
      co_return Status{};
    }());
  }

  // Stores a proxy on `port` as the account's exit, as a change of it does.
  void store_proxy(std::uint16_t port) {
    const StoredProxy proxy{.host = "127.0.0.1", .port = port};
    ASSERT_TRUE((**store->lock()).set_account_proxy(account, proxy));
  }

  test::TempDir tmp;
  std::optional<Poisonable<SqliteStore>> store;
  FakeHost host;
  std::unique_ptr<EnvironmentSupervisor> environments;
  std::int64_t account = 0;
  std::int64_t other = 0;
};

// Every lifecycle operation from every settled state: the state it leaves and what it started
// or stopped, in order.
TEST_F(Supervisor, EachOperationFromEachStateLeavesItsStateAndStartsOrStopsWhatItShould) {
  using S = EnvironmentState;
  struct Case {
    S from;
    Op op;
    S to;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {S::Stopped, Op::EnsureHeadless, S::ReadyHeadless, {"stop", start("headless", kHome)}},
      {S::Stopped, Op::ShowHeaded, S::ReadyHeaded, {"stop", start("window", kHome)}},
      {S::Stopped, Op::OpenLogin, S::ReadyHeaded, {"stop", start("window", kLogin)}},
      {S::Stopped, Op::Stop, S::Stopped, {"stop"}},
      {S::ReadyHeadless, Op::EnsureHeadless, S::ReadyHeadless, {}},
      {S::ReadyHeadless, Op::ShowHeaded, S::ReadyHeaded, {"stop", start("app", kOrders)}},
      {S::ReadyHeadless, Op::OpenLogin, S::ReadyHeaded, {"stop", start("app", kOrders)}},
      {S::ReadyHeadless, Op::Stop, S::Stopped, {"stop"}},
      {S::ReadyHeaded, Op::EnsureHeadless, S::ReadyHeadless, {"stop", start("headless", kOrders)}},
      {S::ReadyHeaded, Op::ShowHeaded, S::ReadyHeaded, {"forward"}},
      {S::ReadyHeaded, Op::OpenLogin, S::ReadyHeaded, {"forward"}},
      {S::ReadyHeaded, Op::Stop, S::Stopped, {"stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.from)) + " op " + std::to_string(int(c.op)));
    host.running.clear();
    host.log.clear();
    environments = std::make_unique<EnvironmentSupervisor>(*store, host);
    ASSERT_TRUE((**store->lock()).set_debug_port(account, 1));
    bring_to(c.from);
    const Status done = run(c.op);
    EXPECT_EQ(code_of(done), "ok");
    EXPECT_EQ(environments->state(account), c.to);
    EXPECT_EQ(host.log, c.log);
    EXPECT_EQ(environments->state(other), S::Stopped) << "another account moved";
  }
}

// A start that never becomes ready, and a switch whose new browser dies at its start, leave the
// account stopped with the start's own error; the next start begins afresh on the page the
// user was on.
TEST_F(Supervisor, AStartThatFailsLeavesTheAccountStoppedWithItsError) {
  using S = EnvironmentState;
  host.start_fails = AppError::browser(error_code::kBrowserStartTimeout, "启动超时");
  auto r = run_co(environments->ensure_headless(account, PageFor::Check));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), error_code::kBrowserStartTimeout);
  EXPECT_EQ(environments->state(account), S::Stopped);

  bring_to(S::ReadyHeadless);
  host.start_fails = AppError::browser(error_code::kBrowserExitedAtStart, "浏览器启动后立即退出");
  auto w = run_co(environments->show_headed(account));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), error_code::kBrowserExitedAtStart);
  EXPECT_EQ(environments->state(account), S::Stopped);
  EXPECT_EQ(host.log, (std::vector<std::string>{"stop", start("app", kOrders)}));
  EXPECT_EQ(environments->last_address(account), kOrders);

  host.log.clear();
  ASSERT_TRUE(run_co(environments->ensure_headless(account, PageFor::Check)));
  EXPECT_EQ(environments->state(account), S::ReadyHeadless);
  EXPECT_EQ(host.log, (std::vector<std::string>{"stop", start("headless", kHome)}));
}

// Operations on one account wait for the one under way and then see what it left: a second
// start finds the browser running, a stop during a start stops what that start brought up. The
// other account never waits.
TEST_F(Supervisor, OverlappingOperationsOnOneAccountRunOneAfterAnother) {
  using S = EnvironmentState;
  Gate gate;
  host.gate = &gate;
  std::vector<S> seen_while_held;
  run_co([&]() -> asio::awaitable<bool> {
    auto first = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await environments->ensure_headless(account, PageFor::Check));
    };
    auto second = [&]() -> asio::awaitable<void> {
      co_await yield();
      EXPECT_TRUE(co_await environments->ensure_headless(account, PageFor::Check));
    };
    auto stop = [&]() -> asio::awaitable<void> {
      co_await yield();
      co_await environments->stop(account);
    };
    auto elsewhere_and_release = [&]() -> asio::awaitable<void> {
      co_await yield();
      seen_while_held.push_back(environments->state(account));
      // The other account starts while this one's start is held.
      EXPECT_TRUE(co_await environments->ensure_headless(other, PageFor::Check));
      seen_while_held.push_back(environments->state(other));
      gate.release();
    };
    co_await (first() && second() && stop() && elsewhere_and_release());
    co_return true;
  }());
  EXPECT_EQ(seen_while_held, (std::vector<S>{S::Starting, S::ReadyHeadless}));
  // One start for each account; the second ensure found the first one's browser; the stop came
  // last and stopped it.
  EXPECT_EQ(host.log, (std::vector<std::string>{"stop", start("headless", kHome), "stop",
                                                start("headless", kHome), "stop"}));
  EXPECT_EQ(environments->state(account), S::Stopped);
  EXPECT_EQ(environments->state(other), S::ReadyHeadless);
}

// A page operation runs outside the account's order: a look never waits behind a start. One
// under way when the browser is replaced fails with a code of its own, whatever it found.
TEST_F(Supervisor, APageOperationNeverWaitsForAStartAndFailsWhenItsBrowserIsReplaced) {
  using S = EnvironmentState;
  bring_to(S::ReadyHeadless);
  Gate gate;
  host.gate = &gate;
  Gate op_held;
  std::string looked, replaced;
  run_co([&]() -> asio::awaitable<bool> {
    auto switching = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await environments->show_headed(account));
    };
    auto look_during_start = [&]() -> asio::awaitable<void> {
      co_await yield();
      EXPECT_EQ(environments->state(account), S::Starting);
      auto done = co_await environments->with_page(account, PageFor::Check,
                                                   [](Page& page) -> asio::awaitable<Status> {
                                                     if (!page.port())
                                                       co_return fail(not_started());
                                                     co_return Status{};
                                                   });
      looked = code_of(done);
      gate.release();
    };
    co_await (switching() && look_during_start());

    // A look handed the window, then a restart to headless while it runs.
    auto held_look = [&]() -> asio::awaitable<void> {
      auto done = co_await environments->with_page(account, PageFor::Check,
                                                   [&](Page&) -> asio::awaitable<Status> {
                                                     co_await op_held.pass();
                                                     co_return Status{};
                                                   });
      replaced = code_of(done);
    };
    auto restart = [&]() -> asio::awaitable<void> {
      co_await yield();
      EXPECT_TRUE(co_await environments->ensure_headless(account, PageFor::Check));
      op_held.release();
    };
    co_await (held_look() && restart());
    co_return true;
  }());
  EXPECT_EQ(looked, "ok") << "the look waited for the start";
  EXPECT_EQ(replaced, error_code::kBrowserReplaced);
}

// Parking takes only headless environments nobody looked at within the window and never a
// streamed one; a viewer shows a parked one again before anything else.
TEST_F(Supervisor, ParkingTakesTheUnwatchedHeadlessAndAViewerShowsItAgain) {
  using S = EnvironmentState;
  bring_to(S::ReadyHeadless);
  environments->set_watch_window(std::chrono::milliseconds(0));
  (**environments->viewing().streams().lock())[account] = 1;
  EXPECT_EQ(run_co(environments->park_unwatched()), std::vector<std::int64_t>{});
  (*environments->viewing().streams().lock())->clear();
  EXPECT_EQ(run_co(environments->park_unwatched()), std::vector<std::int64_t>{account});
  EXPECT_TRUE(environments->parked(account));
  EXPECT_EQ(run_co(environments->park_unwatched()), std::vector<std::int64_t>{}) << "twice";

  const Status viewed = run_co(environments->with_page(
      account, PageFor::Viewer, [](Page&) -> asio::awaitable<Status> { co_return Status{}; }));
  EXPECT_TRUE(viewed);
  EXPECT_FALSE(environments->parked(account));
  EXPECT_EQ(host.log, (std::vector<std::string>{"park", "show"}));

  // A window is the user's.
  host.log.clear();
  ASSERT_TRUE(run_co(environments->show_headed(account)));
  EXPECT_EQ(run_co(environments->park_unwatched()), std::vector<std::int64_t>{});
  EXPECT_EQ(host.log, (std::vector<std::string>{"stop", start("app", kOrders)}));
}

// A browser on another exit than the account's is never reused: a headless one restarts on the
// account's exit on the same page; a window is left as it is and the operation refused, since
// it restarts only with the user's word.
TEST_F(Supervisor, ABrowserOnAnotherExitIsRestartedOrRefusedButNeverReused) {
  using S = EnvironmentState;
  const std::string exit = "http://127.0.0.1:3128";
  struct Case {
    S from;
    Op op;
    std::string outcome;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {S::ReadyHeadless, Op::EnsureHeadless, "ok", {"stop", start("headless", kOrders)}},
      {S::ReadyHeadless, Op::ShowHeaded, "ok", {"stop", start("app", kOrders)}},
      {S::ReadyHeadless, Op::OpenLogin, "ok", {"stop", start("app", kOrders)}},
      {S::ReadyHeaded, Op::EnsureHeadless, "ok", {"stop", start("headless", kOrders)}},
      {S::ReadyHeaded, Op::ShowHeaded, "proxy.window_open", {}},
      {S::ReadyHeaded, Op::OpenLogin, "proxy.window_open", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.from)) + " op " + std::to_string(int(c.op)));
    host.running.clear();
    ASSERT_TRUE((**store->lock()).set_account_proxy(account, std::nullopt));
    environments = std::make_unique<EnvironmentSupervisor>(*store, host);
    bring_to(c.from);
    // The exit changed and the browser missed it.
    store_proxy(3128);
    EXPECT_EQ(code_of(run(c.op)), c.outcome);
    EXPECT_EQ(host.log, c.log);
    ASSERT_TRUE(host.running.contains(account));
    EXPECT_EQ(host.running[account].proxy_server,
              c.outcome == "ok" ? std::optional(exit) : std::nullopt);
  }
}

// A change of exit while the browser answers too late still finds it running by its processes:
// a headless one restarts on the new exit, a window asks first and stores nothing without the
// user's word.
TEST_F(Supervisor, AChangeOfExitRestartsABrowserThatAnswersTooLate) {
  using S = EnvironmentState;
  struct Case {
    S from;
    bool restart_window;
    std::string outcome;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {S::ReadyHeadless, false, "ok", {"stop", start("headless", kOrders)}},
      {S::ReadyHeaded, false, "proxy.window_open", {}},
      {S::ReadyHeaded, true, "ok", {"stop", start("app", kOrders)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.from)) + (c.restart_window ? " agreed" : ""));
    host.running.clear();
    host.slow = false;
    ASSERT_TRUE((**store->lock()).set_account_proxy(account, std::nullopt));
    environments = std::make_unique<EnvironmentSupervisor>(*store, host);
    bring_to(c.from);
    host.slow = true;
    bool applied = false;
    auto apply = [&]() -> Result<Account> {
      applied = true;
      MERXEL_TRY(auto locked, store->lock());
      MERXEL_CHECK(locked->set_account_proxy(account, StoredProxy{.host = "127.0.0.1", .port = 8}));
      return locked->get_account(account);
    };
    auto changed =
        run_co(environments->change_proxy(account, apply, {.restart_window = c.restart_window}));
    EXPECT_EQ(code_of(changed ? Status{} : fail(changed.error())), c.outcome);
    EXPECT_EQ(applied, c.outcome == "ok");
    EXPECT_EQ(host.log, c.log);
    ASSERT_TRUE(host.running.contains(account));
    EXPECT_EQ(host.running[account].proxy_server,
              c.outcome == "ok" ? std::optional<std::string>("http://127.0.0.1:8") : std::nullopt);
  }
}

// A headless browser an earlier run left parked is booked parked when taken in, so that the
// first viewer shows it again; one that draws is booked as it is and left alone.
TEST_F(Supervisor, AdoptionBooksWhetherTheBrowserWasLeftParked) {
  for (const bool minimised : {true, false}) {
    SCOPED_TRACE(minimised ? "left parked" : "left drawing");
    host.running.clear();
    host.log.clear();
    environments = std::make_unique<EnvironmentSupervisor>(*store, host);
    ASSERT_TRUE((**store->lock()).set_debug_port(account, 39000));
    host.leave_running(account, 39000, BrowserForm::Headless, minimised);
    EXPECT_EQ(run_co(environments->adopt_running()), std::vector<std::int64_t>{account});
    EXPECT_EQ(environments->parked(account), minimised);
    const Status viewed = run_co(environments->with_page(
        account, PageFor::Viewer, [](Page&) -> asio::awaitable<Status> { co_return Status{}; }));
    EXPECT_TRUE(viewed);
    EXPECT_FALSE(environments->parked(account));
    EXPECT_FALSE(host.running[account].minimised) << "still hidden after a viewer came";
    EXPECT_EQ(host.log, minimised ? std::vector<std::string>{"show"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace merxel
