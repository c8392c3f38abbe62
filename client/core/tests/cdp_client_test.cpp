/*
 * Exercises the Cdp client over a real WebSocket against a scripted peer in the same process. A
 * handler given to the fake decides what goes back for a request, and a coroutine run by run_co
 * connects, calls and boils the outcome down to one value, often a string, that the test compares.
 * Handlers build answers from the id of the request they got, because the client pairs a reply
 * with its call by id alone. The tests cover that pairing, reply shapes, time-outs, a connection
 * that ends, large messages and failed connects.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/launch.hpp"
#include "cdp/cdp.hpp"
#include "support/cdp_fake_devtools.hpp"
#include "support/cdp_run.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeDevTools;
using test::FakePeer;
using test::run_co;
using namespace std::chrono_literals;

// at() throws on a message without an id instead of making one up.
std::uint64_t id_of(const std::string& message) {
  return json::parse(message).at("id");
}

// The body is taken by value, so a table entry passed in stays unchanged. An empty object becomes
// a reply holding nothing but its id.
std::string reply(std::uint64_t id, json body) {
  body["id"] = id;
  return body.dump();
}

// A call that succeeds or fails, as text: the result's JSON or the error's display text.
std::string outcome(const Result<json>& r) {
  // dump() keeps JSON quoting, so a string result shows up with its quotes.
  return r ? r->dump() : r.error().display();
}

TEST(CdpClient, IdsCountAcrossCallAndSendNowAndMembersAreSorted) {
  FakeDevTools fake;
  fake.on_message([](const std::string& m, FakePeer& peer) {
    // Only the call gets an answer. The two send_now messages stay unanswered and must return all
    // the same, or the body would never finish.
    if (json::parse(m).at("method") == "Page.wait")
      peer.text(reply(id_of(m), {{"result", json::object()}}));
  });
  auto body = [&]() -> asio::awaitable<std::string> {
    auto cdp = co_await Cdp::connect(fake.ws_url());
    if (!cdp) co_return cdp.error().display();
    auto a = co_await cdp->send_now("Page.a", json::object());
    // Built outside the co_await: g++ 12 cannot keep a braced list's string literals in the
    // coroutine frame.
    json params = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
    auto b = co_await cdp->call("Page.wait", std::move(params));
    auto c = co_await cdp->send_now("Browser.close", json::object());
    co_return std::to_string(*a) + "," + outcome(b) + "," + std::to_string(*c);
  };
  EXPECT_EQ(run_co(body()), "1,{},3");
  // json keeps object keys in sorted order, so alpha comes out before zeta and, inside it, b
  // before y, whatever order they were written in.
  EXPECT_EQ(fake.received(),
            (std::vector<std::string>{
                R"({"id":1,"method":"Page.a","params":{}})",
                R"({"id":2,"method":"Page.wait","params":{"alpha":{"b":3,"y":2},"zeta":1}})",
                R"({"id":3,"method":"Browser.close","params":{}})",
            }));
}

// The call on a fresh connection has id 1, so the decoys sent ahead of the real answer are near
// misses of 1: 1.0, "1", -1 and 8. Had one of them been accepted, its own result text would appear
// in place of "mine".
TEST(CdpClient, EverythingButTheMatchingReplyIsSkipped) {
  FakeDevTools fake;
  fake.on_message([](const std::string& m, FakePeer& peer) {
    auto id = id_of(m);
    peer.text(R"({"method":"Page.loadEventFired","params":{"timestamp":1}})");
    // This one carries the right id and a valid body, so the frame type is the only thing that
    // rules it out.
    peer.binary(reply(id, {{"result", "binary frame"}}));
    peer.text("not json at all {");
    peer.ping();
    // Pasted together as text because reply() writes the id as an integer; for id 1 this gives
    // 1.0.
    peer.text(R"({"id":)" + std::to_string(id) + R"(.0,"result":"float id"})");
    peer.text(R"({"id":"1","result":"text id"})");
    peer.text(R"({"id":-1,"result":"negative id"})");
    peer.text(reply(id + 7, {{"result", "other request"}}));
    peer.text(R"([1,2,3])");
    peer.text(reply(id, {{"result", {{"value", "mine"}}}}));
  });
  auto body = [&]() -> asio::awaitable<std::string> {
    auto cdp = co_await Cdp::connect(fake.ws_url());
    if (!cdp) co_return cdp.error().display();
    co_return outcome(co_await cdp->call("Runtime.evaluate", json::object()));
  };
  EXPECT_EQ(run_co(body()), R"({"value":"mine"})");
}

TEST(CdpClient, ReplyShapes) {
  struct Case {
    json body;
    std::string expected;
  };
  // A missing result counts as success with null. The mere presence of an error key makes the call
  // fail, even when it is null and a result stands next to it. Its message is used only if it is a
  // string; otherwise the fallback text takes its place.
  const Case cases[] = {
      {{{"result", {{"a", 1}}}}, R"({"a":1})"},
      {json::object(), "null"},
      {{{"result", nullptr}}, "null"},
      {{{"error", {{"code", -32000}, {"message", "Target closed"}}}},
       "浏览器环境错误: DOM.enable 失败: Target closed"},
      {{{"error", {{"code", -32000}}}}, "浏览器环境错误: DOM.enable 失败: 未知 CDP 错误"},
      {{{"error", {{"message", 42}}}}, "浏览器环境错误: DOM.enable 失败: 未知 CDP 错误"},
      {{{"error", "text"}}, "浏览器环境错误: DOM.enable 失败: 未知 CDP 错误"},
      {{{"error", nullptr}, {"result", 1}}, "浏览器环境错误: DOM.enable 失败: 未知 CDP 错误"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so no reply or connection carries over from the case before.
    FakeDevTools fake;
    fake.on_message(
        [&](const std::string& m, FakePeer& peer) { peer.text(reply(id_of(m), c.body)); });
    auto body = [&]() -> asio::awaitable<std::string> {
      auto cdp = co_await Cdp::connect(fake.ws_url());
      if (!cdp) co_return cdp.error().display();
      co_return outcome(co_await cdp->call("DOM.enable", json::object()));
    };
    EXPECT_EQ(run_co(body()), c.expected) << c.body.dump();
  }
}

TEST(CdpClient, TimedOutCallLeavesTheConnectionUsableAndItsLateReplyIsSkipped) {
  FakeDevTools fake;
  // The first request gets no answer in time; its reply comes just before the second's.
  fake.on_message([](const std::string& m, FakePeer& peer) {
    auto id = id_of(m);
    // Leaves request 1 waiting until the client gives up. Request 2 then triggers both replies,
    // the stale one first, so the second call has to read past id 1 to reach its own answer.
    if (id == 1) return;
    peer.text(reply(1, {{"result", "late"}}));
    peer.text(reply(id, {{"result", "second"}}));
  });
  auto body = [&]() -> asio::awaitable<std::string> {
    auto cdp = co_await Cdp::connect(fake.ws_url(), {.call_timeout = 300ms});
    if (!cdp) co_return cdp.error().display();
    auto started = std::chrono::steady_clock::now();
    auto first = co_await cdp->call("Runtime.evaluate", json::object());
    auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the call really waited out its 300 ms; the upper one leaves a
    // slow machine some room but still catches a call that ignores the option.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);
    // A time-out fails the one call, not the connection.
    EXPECT_FALSE(cdp->ended());
    auto second = co_await cdp->call("Page.navigate", json::object());
    co_return outcome(first) + " | " + outcome(second);
  };
  EXPECT_EQ(run_co(body()), "浏览器环境错误: Runtime.evaluate 超时 | \"second\"");
}

TEST(CdpClient, ConnectionEndingWhileACallWaitsIsReportedAtOnceAndEndsIt) {
  // Both endings must look the same to the caller: first with the WebSocket closing handshake,
  // then with the connection simply dropped.
  for (bool handshake : {true, false}) {
    FakeDevTools fake;
    fake.on_message([&](const std::string&, FakePeer& peer) {
      // An event ahead of the end must neither satisfy the waiting call nor hide the end that
      // follows it.
      peer.text(R"({"method":"Inspector.detached","params":{}})");
      if (handshake) {
        peer.close();
      } else {
        peer.drop();
      }
    });
    auto body = [&]() -> asio::awaitable<std::string> {
      auto cdp = co_await Cdp::connect(fake.ws_url());
      if (!cdp) co_return cdp.error().display();
      EXPECT_FALSE(cdp->ended());
      auto started = std::chrono::steady_clock::now();
      auto r = co_await cdp->call("Runtime.evaluate", json::object());
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
      EXPECT_TRUE(cdp->ended());
      auto next = co_await cdp->call("Runtime.evaluate", json::object());
      // message() leaves out the kind's prefix that display() puts in front. Only the beginning is
      // compared, which leaves the reason after it open.
      bool refused = !next && next.error().message().starts_with("发送 CDP 命令失败: ");
      co_return outcome(r) + (refused ? " | later calls refused" : " | ?");
    };
    EXPECT_EQ(run_co(body()), "浏览器环境错误: CDP 连接已断开 | later calls refused")
        << "closing handshake: " << handshake;
  }
}

TEST(CdpClient, MessagesOfSeveralMebibytesPassBothWays) {
  // The reply carries 5,242,880 bytes of data and the request 1,048,576, so a size limit below
  // those in either direction would break the call.
  const std::string picture(5u << 20, 'Q');
  FakeDevTools fake;
  fake.on_message([&](const std::string& m, FakePeer& peer) {
    EXPECT_EQ(json::parse(m).at("params").at("text").get<std::string>().size(), 1u << 20);
    peer.text(reply(id_of(m), {{"result", {{"data", picture}}}}));
  });
  auto body = [&]() -> asio::awaitable<std::size_t> {
    // What is tested is the size. Under the thread sanitizer on a busy machine, writing,
    // masking and parsing six mebibytes on both ends has taken longer than the product's call
    // time-out, so the bound here is a generous one.
    auto cdp = co_await Cdp::connect(fake.ws_url(), CdpOptions{.call_timeout = 60s});
    if (!cdp) co_return 0;
    json params = {{"text", std::string(1u << 20, 't')}};
    auto r = co_await cdp->call("Page.captureScreenshot", std::move(params));
    // A failed call or connect yields 0, which can't equal the picture's size.
    co_return r ? r->at("data").get<std::string>().size() : 0;
  };
  // Longer than the 60 s call time-out, so a stuck call ends with its own error first.
  EXPECT_EQ(run_co(body(), 90s), picture.size());
}

TEST(CdpClient, NextValueHandsOverRepliesAndEventsAndCanBeBounded) {
  FakeDevTools fake;
  fake.on_message([](const std::string& m, FakePeer& peer) {
    peer.text("garbage");
    // Valid JSON, yet skipped for being a binary frame; the garbage before it is skipped for not
    // parsing.
    peer.binary("{}");
    peer.text(R"({"method":"Page.screencastFrame","params":{"sessionId":7}})");
    peer.text(reply(id_of(m), {{"result", json::object()}}));
  });
  auto body = [&]() -> asio::awaitable<std::string> {
    auto cdp = co_await Cdp::connect(fake.ws_url());
    if (!cdp) co_return cdp.error().display();
    // The fake speaks only when spoken to, so nothing arrives here. Silence is a success holding
    // an empty optional, as opposed to an error, hence the two checks.
    auto silent = co_await cdp->next_value_for(100ms);
    std::string out = silent && !*silent ? "quiet" : "?";
    json params = {{"format", "jpeg"}};
    auto id = co_await cdp->send_now("Page.startScreencast", std::move(params));
    auto event = co_await cdp->next_value();
    // send_now leaves its reply unread, so it arrives here as an ordinary value after the event,
    // in the order sent.
    auto answer = co_await cdp->next_value_for(2s);
    out += " " + (event ? event->dump() : event.error().display());
    out += " " + (answer && *answer ? (*answer)->dump() : "none");
    out += " " + std::to_string(*id);
    co_return out;
  };
  EXPECT_EQ(
      run_co(body()),
      R"(quiet {"method":"Page.screencastFrame","params":{"sessionId":7}} {"id":1,"result":{}} 1)");
}

TEST(CdpClient, ConnectFailures) {
  auto free_port = pick_free_port();
  ASSERT_TRUE(free_port);
  // The port was free a moment ago and nothing here listens on it, so the connect should be
  // refused.
  const std::string nothing_listens = "ws://127.0.0.1:" + std::to_string(*free_port) + "/x";
  // Besides the dead port: two schemes other than ws, and an address with an empty host.
  for (const auto& url : {nothing_listens, std::string("wss://127.0.0.1:1/x"),
                          std::string("http://127.0.0.1:1/x"), std::string("ws://:9/x")}) {
    auto body = [&]() -> asio::awaitable<std::string> {
      auto cdp = co_await Cdp::connect(url);
      co_return cdp ? "connected" : cdp.error().display();
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run_co(body()).starts_with("浏览器环境错误: 连接 CDP 失败: ")) << url;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << url;
  }
}

TEST(CdpClient, PortsThatAreNotDevToolsFailToConnectWithinTheBoundAndLeakNothing) {
  struct Case {
    FakeDevTools::Mode mode;
    const char* name;
  };
  for (auto c : {Case{FakeDevTools::Mode::PlainHttp, "plain HTTP"},
                 Case{FakeDevTools::Mode::Garbage, "garbage"},
                 Case{FakeDevTools::Mode::Silent, "accepts and never answers"}}) {
    FakeDevTools fake;
    fake.set_mode(c.mode);
    auto body = [&]() -> asio::awaitable<std::string> {
      auto cdp = co_await Cdp::connect(fake.ws_url(), {.connect_timeout = 500ms});
      co_return cdp ? "connected" : cdp.error().display();
    };
    auto started = std::chrono::steady_clock::now();
    auto text = run_co(body());
    EXPECT_TRUE(text.starts_with("浏览器环境错误: 连接 CDP 失败: ")) << c.name << ": " << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    // The descriptors must be released after a failed connect too, not only after a session.
    EXPECT_TRUE(fake.wait_all_closed()) << c.name;
    // Garbage and plain HTTP give the client something to reject, while silence can end only
    // through the 500 ms bound. The text is Boost.Beast's own for a time-out.
    if (c.mode == FakeDevTools::Mode::Silent) {
      EXPECT_EQ(text, "浏览器环境错误: 连接 CDP 失败: The socket was closed due to a timeout");
    }
  }
}

TEST(CdpClient, DroppingTheConnectionClosesItEvenWithAReadInFlight) {
  FakeDevTools fake;
  auto body = [&]() -> asio::awaitable<bool> {
    {
      // The fake has no handler, so the call runs into its 100 ms time-out with nothing read. The
      // inner block then destroys the client while the coroutine goes on.
      auto cdp = co_await Cdp::connect(fake.ws_url(), {.call_timeout = 100ms});
      if (!cdp) co_return false;
      auto r = co_await cdp->call("Runtime.evaluate", json::object());
      if (r) co_return false;
    }
    // Keeps the executor running a little after the client is gone, so that handlers of its
    // cancelled operations run before the body ends.
    asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
    co_await settle.async_wait(asio::use_awaitable);
    co_return true;
  };
  EXPECT_TRUE(run_co(body()));
  EXPECT_TRUE(fake.wait_all_closed());
  // Proves that a handshake took place; without a session, the check for closed connections would
  // pass with nothing to close.
  EXPECT_EQ(fake.websocket_sessions(), 1);
}

}  // namespace
}  // namespace merxel
