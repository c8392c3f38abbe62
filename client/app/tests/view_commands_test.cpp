// The view and stream commands up to the point where they would need a browser: argument
// decoding, the order of their checks, and what a stream does when its page is not there.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/launch.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::outcome_of;

// gtest builds a new fixture for each test, so every test works on its own app and its own
// account. That account has no debug port until set_port gives it one, which is what the tests of
// the not-started answer rely on.
class ViewCommands : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs with `account_id`
  // still 0.
  void SetUp() override {
    auto account = app.call("create_account", {{"platformId", 1}});
    ASSERT_TRUE(account) << outcome_of(account);
    account_id = (*account)["id"];
  }

  // Writes the port straight into the store, so the commands take the environment for started
  // although no browser runs. The store guard ends with this function, before the test issues its
  // next command. A failing ASSERT returns from this helper only; the calling test continues with
  // the failure recorded.
  void set_port(std::uint16_t port) {
    auto store = app.state().store.lock();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set_debug_port(account_id, port));
  }

  test::TestApp app;
  std::int64_t account_id = 0;
};

// Most cases name account 999, which was never created, yet the expected error is about the other
// argument. That pins the order: arguments are decoded before the account is looked up.
TEST_F(ViewCommands, ArgumentsAreCheckedBeforeAnythingElse) {
  struct Case {
    const char* command;
    json args;
    const char* message;
  };
  const Case cases[] = {
      {"browser_frame",
       {{"accountId", 999}, {"quality", 256}},
       "invalid args `quality` for command `browser_frame`: expected an integer from 0 to 255"},
      {"browser_frame",
       {{"accountId", 999}, {"quality", 72.5}},
       "invalid args `quality` for command `browser_frame`: expected an integer"},
      {"browser_frame",
       {{"accountId", 999}, {"scale", "0.45"}},
       "invalid args `scale` for command `browser_frame`: expected a number"},
      {"browser_click",
       {{"accountId", 999}, {"x", 1}},
       "invalid args `y` for command `browser_click`: expected a number, found nothing"},
      {"browser_key",
       {{"accountId", 999}, {"key", 13}},
       "invalid args `key` for command `browser_key`: expected a string"},
      {"browser_text",
       {{"accountId", 999}},
       "invalid args `text` for command `browser_text`: expected a string, found nothing"},
      {"browser_scroll",
       {{"accountId", 999}, {"dy", true}},
       "invalid args `dy` for command `browser_scroll`: expected a number"},
      {"probe_identity",
       {{"accountId", "1"}},
       "invalid args `accountId` for command `probe_identity`: expected an integer"},
      {"start_stream", json::object(),
       "invalid args `accountId` for command `start_stream`: expected an integer, found nothing"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    // This has to be a fatal check, because the lines below read error(), which only a failed
    // result has.
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().kind, CommandError::Kind::BadArgs) << c.command;
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Each command gets valid arguments twice: for the real account, which has no port, and for an
// unknown one. The unknown one must end in a store error, so the account is read before its port
// is judged. The null `quality` and `scale` also show that these two may be null.
TEST_F(ViewCommands, WithoutAPortTheEnvironmentIsNotStarted) {
  const std::pair<const char*, json> calls[] = {
      {"browser_frame", {{"quality", nullptr}, {"scale", nullptr}}},
      {"browser_click", {{"x", 1}, {"y", 2.5}}},
      // The port is looked at before the key name.
      {"browser_key", {{"key", "NoSuchKey"}}},
      {"browser_text", {{"text", ""}}},
      {"browser_scroll", {{"dy", 0}}},
      {"start_stream", json::object()},
  };
  // The binding copies the pair, which lets `args` be changed although `calls` is const.
  for (auto [command, args] : calls) {
    args["accountId"] = account_id;
    const auto reply = app.call(command, args);
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error().message, "环境尚未启动") << command;
    EXPECT_EQ(reply.error().code, "browser.not_started") << command;
    args["accountId"] = 424242;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with this
    // prefix".
    EXPECT_EQ(outcome_of(app.call(command, args)).rfind("存储错误: ", 0), 0u) << command;
  }
  // A refused start must leave no entry behind in the stream table.
  EXPECT_TRUE((*app.state().streams.lock())->empty());
}

TEST_F(ViewCommands, UnknownKeyIsRefusedBeforeAnyConnection) {
  // A port that accepts connections and counts them, but answers nothing.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port; the real number is read back from local_endpoint
  // below.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Without this the accept below would block forever in the passing case, where nobody connects.
  acceptor.non_blocking(true);
  set_port(acceptor.local_endpoint().port());
  EXPECT_EQ(outcome_of(app.call("browser_key", {{"accountId", account_id}, {"key", "enter"}})),
            "浏览器环境错误: 不支持的按键: enter");
  boost::system::error_code ec;
  // The kernel completes connections to a listening socket by itself and queues them, so an
  // attempt made by the command would still be found here. would_block means that the queue is
  // empty.
  acceptor.accept(ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "the key was looked up after connecting";
}

TEST_F(ViewCommands, ProbeFallsBackToStartingTheEnvironmentAndReportsWhyItCannot) {
  {
    // The inner scope gives the store lock back before probe_identity runs, since the command has
    // to read the changed account.
    auto store = app.state().store.lock();
    ASSERT_TRUE((*store)->exec("UPDATE accounts SET profile_path = NULL"));
  }
  EXPECT_EQ(outcome_of(app.call("probe_identity", {{"accountId", account_id}})),
            "账号缺少隔离环境目录");
}

// Records the events the application emits.
class EventLog {
 public:
  // The callback keeps `this`, so the subscription must not outlive the object; the destructor
  // ends it. The mutex lets events arrive on another thread while the test waits.
  explicit EventLog(EventBus& bus) : bus_(bus) {
    id_ = bus.subscribe([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(name + " " + payload.dump());
    });
  }
  ~EventLog() { bus_.unsubscribe(id_); }
  // The events so far, once there are at least `count` (bounded).
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds bound = 5s) {
    // Polls every 20 ms. The guard inside the body is gone before the loop's increment sleeps, so
    // a callback is never held up for the length of the sleep. Running out of time is no failure
    // here: the caller gets what has arrived and compares it.
    for (auto until = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(mutex_);
      if (events_.size() >= count) break;
    }
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  EventBus& bus_;
  int id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(ViewCommands, AFailedStreamReportsOnceAndKeepsItsEntryUntilStopped) {
  EventLog log(app.state().events);
  // A port that was just free has no listener, so the stream finds no page there.
  auto nobody = pick_free_port();
  ASSERT_TRUE(nobody);
  set_port(*nobody);
  // The command itself succeeds with null; the failure comes later, as an event.
  auto started = app.call("start_stream", {{"accountId", account_id}});
  ASSERT_TRUE(started) << outcome_of(started);
  EXPECT_TRUE(started->is_null());
  const std::string id = std::to_string(account_id);
  EXPECT_EQ(log.wait_for(1),
            std::vector<std::string>{
                "mx-stream-error-" + id +
                R"( {"error":"浏览器环境错误: 没有可用的页面","code":"browser.no_page"})"});
  EXPECT_EQ((*app.state().streams.lock())->count(account_id), 1u);

  ASSERT_TRUE(app.call("stop_stream", {{"accountId", account_id}}));
  EXPECT_TRUE((*app.state().streams.lock())->empty());
  // Asking for a second event that must not come uses up the whole 300 ms whenever the test
  // passes.
  EXPECT_EQ(log.wait_for(2, 300ms).size(), 1u);
}

TEST_F(ViewCommands, PoisonedStreamTableRefusesTheStartAfterTheAccountIsRead) {
  set_port(9);
  // The exception unwinds through the live guard, and that is what poisons the lock. Catching it
  // lets the test go on with the table in that state.
  try {
    auto guard = app.state().streams.lock();
    throw std::runtime_error("a task failed while holding the streams");
  } catch (const std::runtime_error&) {
  }
  // An unknown account still gives the store error, so the account is read before the stream table
  // is locked. Stopping, checked last, must succeed even with the poisoned table.
  EXPECT_EQ(outcome_of(app.call("start_stream", {{"accountId", 424242}})).rfind("存储错误: ", 0),
            0u);
  EXPECT_EQ(outcome_of(app.call("start_stream", {{"accountId", account_id}})),
            "poisoned lock: another task failed inside");
  EXPECT_TRUE(app.call("stop_stream", {{"accountId", account_id}}));
}

}  // namespace
}  // namespace merxel
