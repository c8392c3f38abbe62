/*
 * Drives serve mode over loopback sockets: how commands are answered or refused, how connections
 * are limited and timed out, and what an event receiver gets when it falls behind. The fixture
 * starts a served app with the limits its subclass chooses, and requests go to it with the token
 * unless a test replaces it. Where partial, slow or oversized requests matter, raw clients write
 * the bytes themselves. Events are emitted directly into the app's state and read back from event
 * sockets; a test first repeats an event until one arrives, since an event sent before the socket
 * is registered is lost to it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include <unistd.h>

#include "dispatcher.hpp"
#include "shell/serve.hpp"
#include "support/loopback_http.hpp"
#include "support/served_app.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

using test::http_request;

// Serve mode on a real loopback socket, its loop on a thread of its own.
class Serve : public ::testing::Test {
 protected:
  // Subclasses override this to get short deadlines or small caps; the empty value keeps the
  // defaults of ServeLimits.
  virtual ServeLimits limits() const { return {}; }

  // Starts the server here and not in a constructor, where the virtual call would reach this
  // class's limits() and ignore the override.
  void SetUp() override {
    served = std::make_unique<test::ServedApp>(
        ServeOptions{.token = "secret-token", .limits = limits()});
    port = served->port();
  }

  // Raw bodies and headers, as a stranger might send them.
  test::HttpAnswer invoke(const std::string& command, const std::string& body,
                          std::map<std::string, std::string> headers = {}) {
    // Adds the right token only when the test gave no Authorization of its own, so a case can send
    // a wrong one. The map compares names by exact case, so tests must spell it this way.
    if (!headers.contains("Authorization")) headers["Authorization"] = "Bearer secret-token";
    return http_request(port, "POST", "/invoke/" + command, headers, body);
  }
  // Counts accounts through the server itself. Tests use it to show that a refused create_account
  // had no effect.
  std::size_t accounts() { return nlohmann::json::parse(invoke("list_accounts", "").body).size(); }
  AppState& state() { return served->app.state(); }

  // Held by pointer because it can be built only in SetUp, once limits() resolves to the subclass.
  std::unique_ptr<test::ServedApp> served;
  std::uint16_t port = 0;
};

TEST_F(Serve, CommandsAnswerWithTheirJsonOrTheirError) {
  // An empty body is accepted as a call without arguments.
  auto ok = invoke("list_platforms", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body).size(), 3u);
  EXPECT_EQ(ok.headers["Content-Type"], "application/json; charset=utf-8");

  // The one creation here that succeeds; the account count at the end relies on it.
  auto created = invoke("create_account", R"({"platformId":1})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(nlohmann::json::parse(created.body)["state"], "need_login");

  struct Case {
    std::string command, body;
    int status;
    std::string error, code;
  };
  // Command names match by exact case, so the upper-case one is unknown. The byte \xff can't occur
  // in UTF-8, which makes that body malformed although its braces and quotes are right. The 200
  // brackets are balanced, so depth is their only fault, past the limit of 128.
  const Case cases[] = {
      {"list_shops", R"({"accountId":"5"})", 400,
       "invalid args `accountId` for command `list_shops`: expected an integer",
       "command.bad_args"},
      {"create_account", R"({"platformId":99})", 400, "存储错误: 平台不存在: 99", "store"},
      {"no_such_command", "{}", 404, "unknown command `no_such_command`", "command.unknown"},
      {"LIST_PLATFORMS", "{}", 404, "unknown command `LIST_PLATFORMS`", "command.unknown"},
      {"create_account", "[1]", 400, "request body: expected a JSON object", "command.bad_args"},
      {"create_account", "{\"label\":\"\xff\",\"platformId\":1}", 400,
       "request body: malformed JSON", "command.bad_args"},
      {"create_account", "{\"platformId\":1", 400, "request body: malformed JSON",
       "command.bad_args"},
      {"create_account", std::string(200, '[') + std::string(200, ']'), 400,
       "request body: JSON nested deeper than 128", "command.bad_args"},
  };
  for (const auto& c : cases) {
    auto a = invoke(c.command, c.body);
    EXPECT_EQ(a.status, c.status) << c.command << " " << c.body;
    // Compares the whole body, so an error answer holds exactly these two keys.
    EXPECT_EQ(nlohmann::json::parse(a.body), (nlohmann::json{{"error", c.error}, {"code", c.code}}))
        << c.command;
  }
  // The label alone is 1,048,576 bytes and the JSON around it adds 27, so the body is just over 1
  // MiB.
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
    // The refusal's body; none for an allowed call.
    const char* error = nullptr;
    std::string_view code = {};
  };
  const std::string_view unauthorized = error_code::kServeUnauthorized;
  const std::string_view forbidden = error_code::kServeForbidden;
  // Each wrong token with a Bearer prefix has the length of the right one, and `secret-tokeN`
  // differs only in the case of its last letter, so the comparison must be exact to the end. The
  // Host and Origin rows carry the right token, added by invoke, so their 403 comes from that
  // header alone. The right host name with port 1 is refused too: the port counts as part of the
  // match.
  const Case cases[] = {
      {{{"Authorization", "none"}}, 401, "missing or wrong token", unauthorized},
      {{{"Authorization", "Bearer wrong-token!"}}, 401, "missing or wrong token", unauthorized},
      {{{"Authorization", "Bearer secret-tokeN"}}, 401, "missing or wrong token", unauthorized},
      {{{"Host", "evil.example:" + p}}, 403, "host not allowed", forbidden},
      {{{"Host", "127.0.0.1:1"}}, 403, "host not allowed", forbidden},
      {{{"Origin", "http://evil.example"}}, 403, "origin not allowed", forbidden},
      {{{"Origin", "null"}}, 403, "origin not allowed", forbidden},
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Host", "localhost:" + p}, {"Origin", "http://localhost:" + p}}, 200},
  };
  for (const auto& c : cases) {
    auto a = invoke("create_account", R"({"platformId":1})", c.headers);
    EXPECT_EQ(a.status, c.status) << c.headers.begin()->first << ": " << c.headers.begin()->second;
    if (c.error) {
      EXPECT_EQ(nlohmann::json::parse(a.body),
                (nlohmann::json{{"error", c.error}, {"code", c.code}}));
    }
  }
  EXPECT_EQ(accounts(), 2u);  // only the two allowed calls ran
  // The right token does not help a wrong method, whereas the unknown path below gets its 404
  // without any token.
  auto get = http_request(port, "GET", "/invoke/list_platforms",
                          {{"Authorization", "Bearer secret-token"}});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(nlohmann::json::parse(get.body).value("code", ""), error_code::kServeBadMethod);
  auto missing = http_request(port, "GET", "/no/such/file");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing.body).value("code", ""), error_code::kServeNotFound);
}

TEST_F(Serve, EventsReachEveryListeningSocketAsOneFrameEach) {
  // An event socket carries its token in the query string. The refusal comes as an HTTP status,
  // before any upgrade.
  int refused = 0;
  EXPECT_FALSE(test::EventSocket::open(port, "/events?token=wrong", &refused));
  EXPECT_EQ(refused, 401);
  auto a = test::EventSocket::open(port, "/events?token=secret-token");
  auto b = test::EventSocket::open(port, "/events?token=secret-token");
  ASSERT_TRUE(a && b);
  // The socket is registered once the upgrade has been handled; retry until it is.
  std::string frame;
  for (int i = 0; i < 50 && frame.empty(); ++i) {
    // Each try waits up to 100 ms, so 50 of them give registration about five seconds.
    state().events.emit<event::Frame>({.account_id = 7, .jpeg_base64 = "/9j/4AAQ"});
    frame = a->next(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(frame, R"({"event":"mx-frame-7","payload":"/9j/4AAQ"})");
  state().events.emit<event::StreamError>({7, AppError::browser("掉线")});
  std::string last;
  // Frames from the retries above may still be waiting on this socket, so it reads past them to
  // the error. An empty string ends the loop when nothing more comes.
  for (std::string f; !(f = b->next(std::chrono::seconds(2))).empty();) {
    last = f;
    if (last.find("stream-error") != std::string::npos) break;
  }
  EXPECT_EQ(
      last,
      R"({"event":"mx-stream-error-7","payload":{"error":"浏览器环境错误: 掉线","code":"browser"}})");
}

// Writes the header lines as given, so a test can announce a body it never sends. The right Host
// is added only when the caller has none, which lets a case put a wrong one there. The blank line
// that ends the header is included; a body is not.
std::string header_of(std::uint16_t port, const std::string& target,
                      const std::vector<std::string>& lines) {
  std::string h = "POST " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& l : lines) {
    h += l + "\r\n";
    has_host = has_host || l.starts_with("Host:");
  }
  if (!has_host) h += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  return h + "\r\n";
}

// Every refusal comes from the header alone: a body that is never sent is never waited for.
TEST_F(Serve, RequestsAreJudgedByTheirHeaderAlone) {
  const std::string p = std::to_string(port);
  // Announces 2,097,152 bytes, of which this test sends none.
  const std::string big = "Content-Length: " + std::to_string(2 << 20);
  struct Case {
    std::vector<std::string> lines;
    int status;
  };
  // The rows fix the order of the checks: token first, then host and origin, and size last. Each
  // announces the same oversized body, yet only the request that passes all the others gets 413.
  const Case cases[] = {
      {{big}, 401},
      {{big, "Authorization: Bearer wrong"}, 401},
      {{big, "Authorization: Bearer secret-token", "Host: evil.example:" + p}, 403},
      {{big, "Authorization: Bearer secret-token", "Origin: http://evil.example"}, 403},
      {{big, "Authorization: Bearer secret-token"}, 413},
  };
  for (const auto& c : cases) {
    test::RawClient client(port);
    ASSERT_TRUE(client.send(header_of(port, "/invoke/create_account", c.lines)));
    std::string answer = client.read_response();
    EXPECT_EQ(test::status_of(answer), c.status) << c.lines.back() << "\n" << answer;
    // The connection can't be reused after a refusal: the announced body would have to be read
    // before another request could follow.
    EXPECT_TRUE(client.closed_within(std::chrono::seconds(5))) << c.lines.back();
  }
  EXPECT_EQ(accounts(), 0u);
}

// A client that writes its whole oversized request before reading (as most HTTP libraries do)
// reads the answer instead of a reset or a broken pipe.
TEST_F(Serve, AnOversizedRequestIsAnsweredWhileTheClientStillWrites) {
  const std::string body(2 << 20, 'x');
  for (const char* auth : {"Authorization: Bearer secret-token", "Authorization: Bearer no"}) {
    // Repeated because the result depends on timing. Closing a TCP socket with unread data can
    // send a reset, which may destroy an answer the client has not read yet.
    for (int attempt = 0; attempt < 5; ++attempt) {
      test::RawClient client(port);
      EXPECT_TRUE(client.send(header_of(port, "/invoke/create_account",
                                        {auth, "Content-Length: " + std::to_string(body.size())}) +
                              body))
          << auth << " #" << attempt << ": the connection broke while writing";
      std::string answer = client.read_response();
      // The token ending in `no` is the wrong one, so it gets 401 even though its body is too
      // large as well.
      EXPECT_EQ(test::status_of(answer), std::string(auth).ends_with("no") ? 401 : 413)
          << auth << " #" << attempt;
    }
  }
}

// Deadlines of 300 ms keep these tests quick, and the seconds that the tests allow for closing
// leave room for a slow machine.
class ServeDeadlines : public Serve {
 protected:
  ServeLimits limits() const override {
    return {.header_timeout = std::chrono::milliseconds(300),
            .idle_timeout = std::chrono::milliseconds(300)};
  }
};

// Eight connections and 256 KiB of queued events are few enough for a test to exceed both.
class ServeCapped : public Serve {
 protected:
  ServeLimits limits() const override {
    return {.max_connections = 8, .max_queued_event_bytes = 256 * 1024};
  }
  // The server counts a connection some time after the client has connected, so this polls for up
  // to five seconds (500 times 10 ms) until the count is exactly n. A failed ASSERT leaves only
  // this helper, not the test that called it.
  void wait_for_open(std::size_t n) {
    for (int i = 0; i < 500 && served->server().open_connections() != n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(served->server().open_connections(), n);
  }
};

TEST_F(ServeDeadlines, StalledClientsAreClosedOnTheirDeadline) {
  test::RawClient half(port);
  // Stops in the middle of a header name, so the request can never be complete.
  ASSERT_TRUE(half.send("POST /invoke/list_platforms HTTP/1.1\r\nHo"));
  EXPECT_TRUE(half.closed_within(std::chrono::seconds(5))) << "half a header";

  test::RawClient trickle(port);
  bool closed = false;
  // Sends a byte roughly every 50 ms, well within the 300 ms deadline. If each byte restarted the
  // timer, the connection would outlast all 100 rounds. A failed send also counts as closed.
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !trickle.send("X") || trickle.closed_within(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed) << "a header sent a byte at a time has no more time than a whole one";

  test::RawClient idle(port);
  // With a length of 0 the request is complete after its header, so after the answer only the idle
  // deadline can close the connection.
  ASSERT_TRUE(idle.send(header_of(port, "/invoke/list_platforms",
                                  {"Authorization: Bearer secret-token", "Content-Length: 0"})));
  EXPECT_EQ(test::status_of(idle.read_response()), 200);
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(5))) << "an idle kept-alive connection";
}

// Strangers that fill every connection slot are the first to go: the page still gets in, and
// a connection that has shown the token is kept.
TEST_F(ServeCapped, StrangersCannotLockThePageOut) {
  test::RawClient page(port);
  const std::string request = header_of(
      port, "/invoke/list_platforms", {"Authorization: Bearer secret-token", "Content-Length: 0"});
  // The page shows its token before the strangers arrive. Its connection is then the oldest of
  // all, and choosing by age alone would close it first.
  ASSERT_TRUE(page.send(request));
  ASSERT_EQ(test::status_of(page.read_response()), 200);

  std::vector<std::unique_ptr<test::RawClient>> strangers;
  // Seven strangers and the page fill the eight slots exactly, so each of the five that follow
  // needs one to be given up.
  for (int i = 0; i < 7; ++i) strangers.push_back(std::make_unique<test::RawClient>(port));
  wait_for_open(8);
  for (int i = 0; i < 5; ++i) strangers.push_back(std::make_unique<test::RawClient>(port));
  wait_for_open(8);
  EXPECT_TRUE(strangers.front()->closed_within(std::chrono::seconds(2))) << "the oldest stranger";

  EXPECT_EQ(invoke("list_platforms", "").status, 200) << "a new connection of the page";
  ASSERT_TRUE(page.send(request));
  EXPECT_EQ(test::status_of(page.read_response()), 200) << "the page's kept-alive connection";
}

// A receiver that stops reading while a stream runs: its frames wait in one slot that newer
// ones replace, so memory stays flat, the error event still arrives, and the pictures resume
// at the latest one.
TEST_F(Serve, AStalledReceiverSkipsFramesButNoOtherEvent) {
  auto stalled = test::EventSocket::open(port, "/events?token=secret-token");
  ASSERT_TRUE(stalled);
  std::string frame;
  // Proves that the socket is registered. From here on nothing is read until all events have been
  // emitted.
  for (int i = 0; i < 50 && frame.empty(); ++i) {
    state().events.emit<event::Frame>({.account_id = 7, .jpeg_base64 = "ready"});
    frame = stalled->next(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(frame.empty());

  // The second number in statm is the count of resident pages; times the page size it gives bytes.
  // If it can't be read, the result is 0.
  auto rss = [] {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f && std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    if (f) std::fclose(f);
    return resident * ::sysconf(_SC_PAGESIZE);
  };
  const long before = rss();
  constexpr int kFrames = 400;  // 100 MiB of pictures
  // The number in front makes each picture different.
  for (int i = 0; i < kFrames; ++i) {
    state().events.emit<event::Frame>(
        {.account_id = 7, .jpeg_base64 = std::to_string(i) + std::string(256 * 1024, 'A')});
  }
  // The error goes between the many frames and the last one, so it must survive although frames on
  // both sides of it may be replaced.
  state().events.emit<event::StreamError>({7, AppError::browser("掉线")});
  state().events.emit<event::Frame>({.account_id = 7, .jpeg_base64 = "latest"});
  const long grown = rss() - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory in quarantine or shadow it, so there resident memory shows
  // what was ever allocated, not what is held; the slot's replacement shows in the frames below.
  EXPECT_LT(grown, 48L << 20) << "bytes held for a receiver that does not read";
#else
  (void)grown;
#endif

  int frames = 0;
  bool error_seen = false;
  std::string last;
  // Some older pictures still arrive, since the socket's buffers took them before the receiver
  // fell behind. The loop ends at the latest picture, or after five seconds of silence.
  for (std::string f; !(f = stalled->next(std::chrono::seconds(5))).empty();) {
    last = f;
    if (f.find("mx-stream-error-7") != std::string::npos) error_seen = true;
    if (f.find("\"latest\"") != std::string::npos) break;
    // Counts everything before the latest picture, the error included. Had nothing been replaced,
    // this would be at least 401, so staying below 400 shows that pictures were skipped.
    ++frames;
  }
  EXPECT_TRUE(error_seen);
  EXPECT_EQ(last, R"({"event":"mx-frame-7","payload":"latest"})");
  EXPECT_LT(frames, kFrames) << "older pictures were replaced, not queued";
}

// Events that are not frames are never dropped: a receiver too far behind for the bound is cut
// off (the page reconnects) rather than served a gap.
TEST_F(ServeCapped, AReceiverTooFarBehindIsClosedNeverServedAGap) {
  auto stalled = test::EventSocket::open(port, "/events?token=secret-token");
  ASSERT_TRUE(stalled);
  std::string probe;
  for (int i = 0; i < 50 && probe.empty(); ++i) {
    // Probes with the same kind of event as the test itself, under account 0.
    state().events.emit<event::StreamError>({0, AppError::browser("ready")});
    probe = stalled->next(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(probe.empty());
  // Drains the probes left over from the retries. One of them would otherwise pass for event 0 and
  // put the real sequence out of step.
  while (!stalled->next(std::chrono::milliseconds(200)).empty()) {
  }

  constexpr int kEvents = 4000;  // 32 MiB, beyond the socket buffers and the queue's bound
  for (int i = 0; i < kEvents; ++i) {
    // The account id serves as a sequence number, which appears in the event's name when it is
    // read back.
    state().events.emit<event::StreamError>({i, AppError::browser(std::string(8 * 1024, 'e'))});
  }
  int expected = 0;
  for (std::string f; !(f = stalled->next(std::chrono::seconds(5))).empty(); ++expected) {
    // The closing quote keeps one number from matching the start of another: without it, event 1
    // would also match event 10.
    ASSERT_NE(f.find("mx-stream-error-" + std::to_string(expected) + "\""), std::string::npos)
        << "gap before event " << expected;
  }
  // Not all events arrived, and those that did were consecutive from 0, so the cut came at the end
  // and left no hole.
  EXPECT_LT(expected, kEvents);
  // Tells a closed socket from one that is merely silent, as the read loop stops for both.
  EXPECT_TRUE(stalled->ended()) << "closed after the last whole run of events";
}

// The loop can go away with a socket still open (its session suspended, never finished): the
// socket's listener must go with it, or the next event posts to a dead loop.
TEST(ServeShutdown, EventsAfterTheLoopIsGoneReachNothingOfIt) {
  // The app is declared outside the block, so it and its event listeners outlive the loop and the
  // server.
  test::TestApp app;
  auto table = build_command_table();
  Dispatcher dispatcher(app.state(), table);
  std::unique_ptr<test::EventSocket> socket;  // still open when the loop goes
  {
    boost::asio::io_context io;
    auto server = ServeServer::start(io, app.state(), dispatcher, {.token = "event-token"});
    ASSERT_TRUE(server) << server.error().message();
    std::thread loop([&] { io.run(); });
    socket = test::EventSocket::open((*server)->port(), "/events?token=event-token");
    ASSERT_TRUE(socket);
    std::string frame;
    // An event must arrive first: without a registered listener, the emit after the block would
    // test nothing.
    for (int i = 0; i < 50 && frame.empty(); ++i) {
      app.state().events.emit<event::Frame>({.account_id = 1, .jpeg_base64 = "a"});
      frame = socket->next(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(frame.empty());
    // The order matters: the loop is stopped and its thread joined before the server is destroyed,
    // so no handler runs during the destruction. The loop itself goes at the end of the block,
    // with the client's socket still open.
    io.stop();
    loop.join();
    server->reset();
  }
  // Under the address sanitizer this was a use of the freed loop.
  app.state().events.emit<event::Frame>({.account_id = 1, .jpeg_base64 = "b"});
}

TEST(ServeOptions, ListenAcceptsOnlyLoopback) {
  // Port 0 is accepted, which by socket convention lets the system choose a free one. Refused are
  // the address that stands for all interfaces, a private network address, and 70000, which is
  // above the highest port 65535. `8x` fails because the whole text after the colon must be a
  // number, not just its start.
  EXPECT_EQ(parse_listen("127.0.0.1:8123")->port, 8123);
  EXPECT_EQ(parse_listen("localhost:0")->host, "localhost");
  EXPECT_EQ(parse_listen("0.0.0.0:8123").error().code(), error_code::kServeBadListen);
  EXPECT_FALSE(parse_listen("192.168.1.2:80"));
  EXPECT_FALSE(parse_listen("127.0.0.1:70000"));
  EXPECT_FALSE(parse_listen("127.0.0.1:8x"));
}

}  // namespace
}  // namespace merxel
