#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "dispatcher.hpp"
#include "shell/serve.hpp"
#include "support/loopback_http.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

using test::http_request;

// Serve mode on a real loopback socket, its loop on a thread of its own.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    table = build_command_table();
    dispatcher = std::make_unique<Dispatcher>(app.state(), table);
    auto s = ServeServer::start(io, app.state(), *dispatcher, {.token = "secret-token"});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    port = server->port();
    loop = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    loop.join();
  }

  test::HttpAnswer invoke(const std::string& command, const std::string& body,
                          std::map<std::string, std::string> headers = {}) {
    if (!headers.contains("Authorization")) headers["Authorization"] = "Bearer secret-token";
    return http_request(port, "POST", "/invoke/" + command, headers, body);
  }
  std::size_t accounts() {
    return nlohmann::json::parse(invoke("list_accounts", "").body).size();
  }

  test::TestApp app;
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
  boost::asio::io_context io;
  std::unique_ptr<ServeServer> server;
  std::uint16_t port = 0;
  std::thread loop;
};

TEST_F(Serve, CommandsAnswerWithTheirJsonOrTheirError) {
  auto ok = invoke("list_platforms", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body).size(), 3u);
  EXPECT_EQ(ok.headers["Content-Type"], "application/json; charset=utf-8");

  auto created = invoke("create_account", R"({"platformId":1})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(nlohmann::json::parse(created.body)["state"], "need_login");

  struct Case {
    std::string command, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"list_shops", R"({"accountId":"5"})", 400,
       "invalid args `accountId` for command `list_shops`: expected an integer"},
      {"create_account", R"({"platformId":99})", 400, "存储错误: 平台不存在: 99"},
      {"no_such_command", "{}", 404, "unknown command `no_such_command`"},
      {"LIST_PLATFORMS", "{}", 404, "unknown command `LIST_PLATFORMS`"},
      {"create_account", "[1]", 400, "request body: expected a JSON object"},
      {"create_account", "{\"label\":\"\xff\",\"platformId\":1}", 400, "request body: malformed JSON"},
      {"create_account", "{\"platformId\":1", 400, "request body: malformed JSON"},
      {"create_account", std::string(200, '[') + std::string(200, ']'), 400,
       "request body: JSON nested deeper than 128"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.command, c.body);
    EXPECT_EQ(a.status, c.status) << c.command << " " << c.body;
    EXPECT_EQ(nlohmann::json::parse(a.body)["error"], c.error) << c.command;
  }
  auto big = invoke("create_account",
                    R"({"platformId":1,"label":")" + std::string(1 << 20, 'x') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(accounts(), 1u);
}

TEST_F(Serve, TokenHostAndOriginAreChecked) {
  const std::string p = std::to_string(port);
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  };
  const Case cases[] = {
      {{{"Authorization", "none"}}, 401},
      {{{"Authorization", "Bearer wrong-token!"}}, 401},
      {{{"Authorization", "Bearer secret-tokeN"}}, 401},
      {{{"Host", "evil.example:" + p}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}}, 200},
  };
  for (const auto& c : cases) {
    auto a = invoke("create_account", R"({"platformId":1})", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
  }
  EXPECT_EQ(accounts(), 2u);  // only the two allowed calls ran
  EXPECT_EQ(http_request(port, "GET", "/invoke/list_platforms",
                         {{"Authorization", "Bearer secret-token"}}).status, 405);
  EXPECT_EQ(http_request(port, "GET", "/no/such/file").status, 404);
}

TEST_F(Serve, EventsReachEveryListeningSocketAsOneFrameEach) {
  int refused = 0;
  EXPECT_FALSE(test::EventSocket::open(port, "/events?token=wrong", &refused));
  EXPECT_EQ(refused, 401);
  auto a = test::EventSocket::open(port, "/events?token=secret-token");
  auto b = test::EventSocket::open(port, "/events?token=secret-token");
  ASSERT_TRUE(a && b);
  // The socket is registered once the upgrade has been handled; retry until it is.
  std::string frame;
  for (int i = 0; i < 50 && frame.empty(); ++i) {
    app.state().events.emit("mx-frame-7", "/9j/4AAQ");
    frame = a->next(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(frame, R"({"event":"mx-frame-7","payload":"/9j/4AAQ"})");
  app.state().events.emit("mx-stream-error-7", "浏览器环境错误: 掉线");
  std::string last;
  for (std::string f; !(f = b->next(std::chrono::seconds(2))).empty();) {
    last = f;
    if (last.find("stream-error") != std::string::npos) break;
  }
  EXPECT_EQ(last, R"({"event":"mx-stream-error-7","payload":"浏览器环境错误: 掉线"})");
}

// The loop can go away with a socket still open (its session suspended, never finished): the
// socket's listener must go with it, or the next event posts to a dead loop.
TEST(ServeShutdown, EventsAfterTheLoopIsGoneReachNothingOfIt) {
  test::TestApp app;
  auto table = build_command_table();
  Dispatcher dispatcher(app.state(), table);
  std::unique_ptr<test::EventSocket> socket;  // still open when the loop goes
  {
    boost::asio::io_context io;
    auto server = ServeServer::start(io, app.state(), dispatcher, {.token = "event-token"});
    ASSERT_TRUE(server) << server.error();
    std::thread loop([&] { io.run(); });
    socket = test::EventSocket::open((*server)->port(), "/events?token=event-token");
    ASSERT_TRUE(socket);
    std::string frame;
    for (int i = 0; i < 50 && frame.empty(); ++i) {
      app.state().events.emit("mx-frame-1", "a");
      frame = socket->next(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(frame.empty());
    io.stop();
    loop.join();
    server->reset();
  }
  // Under the address sanitizer this was a use of the freed loop.
  app.state().events.emit("mx-frame-1", "b");
}

TEST(ServeOptions, ListenAcceptsOnlyLoopback) {
  EXPECT_EQ(parse_listen("127.0.0.1:8123")->port, 8123);
  EXPECT_EQ(parse_listen("localhost:0")->host, "localhost");
  EXPECT_FALSE(parse_listen("0.0.0.0:8123"));
  EXPECT_FALSE(parse_listen("192.168.1.2:80"));
  EXPECT_FALSE(parse_listen("127.0.0.1:70000"));
  EXPECT_FALSE(parse_listen("127.0.0.1:8x"));
  EXPECT_EQ(random_token().size(), 64u);
  EXPECT_NE(random_token(), random_token());
}

}  // namespace
}  // namespace merxel
