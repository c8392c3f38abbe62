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
  };

  std::map<std::int64_t, Browser> running;
  std::vector<std::string> log;
  // What the next start fails with instead of starting; none: it starts.
  std::optional<AppError> start_fails;
  // With one, the next start waits there.
  Gate* gate = nullptr;
  // Ends the browser while the next start waits at the gate (after its stop).
  bool dies_while_starting = false;

  asio::awaitable<Observed> observe(const EnvironmentRecord& record) override {
    Observed seen;
    auto it = running.find(record.id);
    if (!record.stored_port || it == running.end() || it->second.port != *record.stored_port) {
      co_return seen;
    }
    seen.ours = true;
    seen.pid = static_cast<std::uint32_t>(1000 + record.id);
    seen.headless = it->second.form == BrowserForm::Headless;
    seen.app_window = it->second.form == BrowserForm::AppWindow;
    seen.address = it->second.address;
    co_return seen;
  }

  asio::awaitable<Result<Started>> start(const EnvironmentRecord& record, StartPlan plan) override {
    log.push_back(std::string("start ") + form_name(plan.form) + " " + plan.url);
    if (Gate* waiting = std::exchange(gate, nullptr)) co_await waiting->pass();
    if (auto failure = std::exchange(start_fails, std::nullopt)) co_return fail(*failure);
    const std::uint16_t port = next_port_++;
    running[record.id] = Browser{.form = plan.form, .address = plan.url, .port = port};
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

  asio::awaitable<Status> set_parked(const EnvironmentRecord&, bool parked) override {
    log.push_back(parked ? "park" : "show");
    co_return Status{};
  }

  asio::awaitable<void> keep_adopted(const EnvironmentRecord&, const Observed&) override {
    co_return;
  }

  PageDialogs& dialogs() override { return dialogs_; }
  PageDialogs dialogs_;

  // Runs `form` on the account's stored port as if an earlier run had left it.
  void leave_running(std::int64_t id, std::uint16_t port, BrowserForm form) {
    running[id] = Browser{.form = form, .address = kOrders, .port = port};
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

  test::TempDir tmp;
  std::optional<Poisonable<SqliteStore>> store;
  FakeHost host;
  std::unique_ptr<EnvironmentSupervisor> environments;
  std::int64_t account = 0;
  std::int64_t other = 0;
};

enum class Op { EnsureHeadless, ShowHeaded, OpenLogin, Stop };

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
    const Status done = run_co([&]() -> asio::awaitable<Status> {
      switch (c.op) {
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

}  // namespace
}  // namespace merxel
