/*
 * Checks how the browser's page list is parsed, how a page to connect to is chosen from it, and
 * how login state and the current address are derived. Apart from the parser test, the tests talk
 * to a FakeDevTools over a local port: a test hands it a page list as JSON text, runs a coroutine
 * to its end with run_co, and compares the result with a table row or a fixed string. Failures are
 * compared by their user-visible text, so changing a message means changing the expectation here
 * too.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "support/cdp_fake_devtools.hpp"
#include "support/cdp_run.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeDevTools;
using test::FakePeer;
using test::page_entry;
using test::run_co;
using namespace std::chrono_literals;

// The comma is added only once the body has grown past the opening bracket, so an empty vector
// gives "[]", a valid list without pages.
std::string list_of(const std::vector<std::string>& entries) {
  std::string body = "[";
  for (const auto& e : entries) body += (body.size() > 1 ? "," : "") + e;
  return body + "]";
}

// A page's address on `port`, the port the page list is asked on in the test that needs it.
std::string ws(int n, std::uint16_t port = 1) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" + std::to_string(n);
}

TEST(BrowserPages, PageListKeepsPagesOnlyInTheBrowsersOrder) {
  // Six elements go in and three come out: the service worker, the iframe and the bare string are
  // dropped. A page whose url is a number and whose title is null is kept with both fields empty,
  // so one bad field does not cost the entry.
  auto body = "[" + page_entry("https://a/1", "One", ws(1)) + "," +
              page_entry("https://a/sw.js", "", ws(2), "service_worker") + "," +
              page_entry("https://a/frame", "F", ws(3), "iframe") + "," +
              R"({"type":"page","url":7,"title":null},)" + R"("not an object",)" +
              page_entry("https://a/2", "Two", std::nullopt) + "]";
  Json pages = Json::array();
  for (const auto& p : parse_page_list(body)) pages.push_back(to_json(p));
  // Comparing the dumped text pins the order of the pages and of the members within a page, and
  // shows a missing address as null.
  EXPECT_EQ(dump_json(pages),
            R"([{"url":"https://a/1","title":"One","ws":"ws://127.0.0.1:1/devtools/page/1"},)"
            R"({"url":"","title":"","ws":null},{"url":"https://a/2","title":"Two","ws":null}])");
  // "{}" and "null" are valid JSON but not lists, the others do not parse; both kinds give an
  // empty list instead of an exception.
  for (const char* junk : {"{}", "", "garbage", "[", "null"}) {
    EXPECT_TRUE(parse_page_list(junk).empty()) << junk;
  }
  // The brackets balance, so this is well-formed JSON nested 5000 deep. The parser has to get
  // through it, or give up on it, without exhausting the stack.
  EXPECT_TRUE(parse_page_list(std::string(5000, '[') + std::string(5000, ']')).empty());
}

TEST(BrowserPages, PageWsPrefersThePlatformHostThenAnyAddressedPage) {
  FakeDevTools fake;
  // Hides the function of the same name so that the rows below carry the fake's real port, which
  // is why the fake is created before the table. The call is qualified because the bare name would
  // mean this lambda itself.
  const auto ws = [&](int n) { return merxel::ws(n, fake.port()); };
  struct Case {
    std::vector<std::string> pages;
    std::string host;
    std::string expected;
  };
  // In turn: a host match beats an earlier page; a match without an address is passed over for
  // page 3; without a match the first addressed page wins, as it does for an empty host. A service
  // worker's address is not a substitute, so the fifth row fails just as the empty list does.
  const Case cases[] = {
      {{page_entry("https://other/x", "O", ws(1)), page_entry("https://shop.test/b", "B", ws(2))},
       "shop.test",
       ws(2)},
      {{page_entry("https://shop.test/a", "A", std::nullopt),
        page_entry("https://other/x", "O", ws(3))},
       "shop.test",
       ws(3)},
      {{page_entry("https://other/x", "O", ws(4)), page_entry("https://y/z", "Y", ws(5))},
       "shop.test",
       ws(4)},
      {{page_entry("https://y/z", "Y", ws(6))}, "", ws(6)},
      {{page_entry("https://shop.test/a", "A", std::nullopt),
        page_entry("https://shop.test/sw", "", ws(7), "service_worker")},
       "shop.test",
       "浏览器环境错误: 没有可用的页面"},
      {{}, "shop.test", "浏览器环境错误: 没有可用的页面"},
  };
  for (const auto& c : cases) {
    fake.set_json_list(list_of(c.pages));
    // A coroutine lambda reaches its captures through the closure object, so the closure is a
    // named local that outlives the run.
    auto body = [&]() -> asio::awaitable<std::string> {
      auto chosen = co_await page_ws(fake.port(), c.host);
      // display() puts the error category before the text, as the expected strings show; message()
      // gives the text alone.
      co_return chosen ? *chosen : chosen.error().display();
    };
    EXPECT_EQ(run_co(body()), c.expected) << list_of(c.pages);
  }
}

TEST(BrowserPages, LoginStatusFromThePageList) {
  const std::string host = "sso.shop.test";
  const std::optional<std::string> home = "work.shop.test";
  struct Case {
    std::vector<std::string> pages;
    std::optional<std::string> home_host;
    bool logged_in;
    std::string note;
    std::size_t listed;  // pages reported back
  };
  // Both "/login/qr" and "/login?x=1" count as the login page. A blank title keeps a page from
  // counting as signed in even at another path, and one signed-in page is enough beside a login
  // page. The home host counts only when it is passed in: the same portal page gives true with it
  // and false with std::nullopt.
  const Case cases[] = {
      {{page_entry("https://sso.shop.test/login/qr", "登录", ws(1)),
        page_entry("https://sso.shop.test/login?x=1", "登录", ws(2))},
       home,
       false,
       "仍在登录页",
       2},
      {{page_entry("https://sso.shop.test/home", "  \t", ws(1))}, home, false, "仍在登录页", 1},
      {{page_entry("https://sso.shop.test/home", "", ws(1))}, home, false, "仍在登录页", 1},
      {{page_entry("about:blank", "about:blank", ws(1))}, home, false, "仍在登录页", 1},
      {{page_entry("https://sso.shop.test/login", "登录", ws(1)),
        page_entry("https://sso.shop.test/workbench", "工作台", ws(2))},
       home,
       true,
       "已进入后台页面",
       2},
      // Signed in on one host, landed on the home host.
      {{page_entry("https://work.shop.test/portal", "卖家中心", ws(1))},
       home,
       true,
       "已进入后台页面",
       1},
      {{page_entry("https://work.shop.test/portal", "卖家中心", ws(1))},
       std::nullopt,
       false,
       "仍在登录页",
       1},
      {{page_entry("https://sso.shop.test/workbench", "SW", ws(1), "service_worker"),
        page_entry("https://elsewhere/", "Else", ws(2))},
       home,
       false,
       "仍在登录页",
       1},
      {{}, home, false, "调试端口无响应，窗口可能已关闭", 0},
  };
  FakeDevTools fake;
  for (const auto& c : cases) {
    fake.set_json_list(list_of(c.pages));
    auto body = [&]() -> asio::awaitable<LoginStatus> {
      co_return co_await status(host, c.home_host, fake.port());
    };
    auto s = run_co(body());
    // An answering port that lists no pages is reported as not running, with the same note as a
    // port that gives no answer.
    EXPECT_EQ(s.running, c.listed > 0) << list_of(c.pages);
    EXPECT_EQ(s.logged_in, c.logged_in) << list_of(c.pages);
    EXPECT_EQ(s.note, c.note) << list_of(c.pages);
    // The port is reported back even when the browser counts as not running.
    EXPECT_EQ(s.port, fake.port());
    EXPECT_EQ(s.pages.size(), c.listed) << list_of(c.pages);
  }
}

TEST(BrowserPages, LoginStatusJsonKeepsItsMemberOrder) {
  FakeDevTools fake;
  fake.set_json_list(list_of({page_entry("https://s.test/w", "W", std::nullopt)}));
  auto body = [&]() -> asio::awaitable<std::string> {
    // Without a port there is nothing to ask, and the note says the environment has not been
    // started, unlike the note for a port that stays quiet.
    auto none = co_await status("s.test", std::nullopt, std::nullopt);
    auto some = co_await status("s.test", std::nullopt, fake.port());
    co_return dump_json(to_json(none)) + "\n" + dump_json(to_json(some));
  };
  // An exact text comparison, because comparing parsed objects would not notice members changing
  // places. The page has no address to connect to, yet still counts as signed in.
  EXPECT_EQ(
      run_co(body()),
      R"({"running":false,"port":null,"logged_in":false,"pages":[],"note":"环境尚未启动"})"
      "\n"
      R"({"running":true,"port":)" +
          std::to_string(fake.port()) +
          R"(,"logged_in":true,"pages":[{"url":"https://s.test/w","title":"W","ws":null}],"note":"已进入后台页面"})");
}

TEST(BrowserPages, PortsThatDoNotAnswerAsDevToolsGiveNoPagesWithinTheBound) {
  auto free_port = pick_free_port();
  ASSERT_TRUE(free_port);
  struct Case {
    FakeDevTools::Mode mode;
    std::chrono::milliseconds delay;
    const char* name;
  };
  // The last row serves the correct list, but 2.5 s is past the 1.5 s limit of a request, so a
  // right answer that comes too late must count as none.
  const Case cases[] = {
      {FakeDevTools::Mode::PlainHttp, 0ms, "plain HTTP"},
      {FakeDevTools::Mode::Garbage, 0ms, "garbage"},
      {FakeDevTools::Mode::Silent, 0ms, "accepts and never answers"},
      {FakeDevTools::Mode::DevTools, 2500ms, "answers after 2.5 s"},
  };
  for (const auto& c : cases) {
    FakeDevTools fake;
    fake.set_mode(c.mode);
    fake.set_http_delay(c.delay);
    fake.set_json_list(list_of({page_entry("https://s.test/", "S", ws(1))}));
    auto body = [&]() -> asio::awaitable<std::string> {
      auto s = co_await status("s.test", std::nullopt, fake.port());
      auto chosen = co_await page_ws(fake.port(), "s.test");
      co_return s.note + " | " + (chosen ? *chosen : chosen.error().message());
    };
    // Two requests, each bounded at 1.5 s.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_co(body()), "调试端口无响应，窗口可能已关闭 | 没有可用的页面") << c.name;
    // Two requests at their limit take 3 s, which leaves half a second of slack; waiting out the
    // late answer twice would take 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << c.name;
    // Giving up on a request must also close its connection, or abandoned sockets would pile up
    // with repeated polling.
    EXPECT_TRUE(fake.wait_all_closed(4s)) << c.name;
  }
  auto body = [&]() -> asio::awaitable<std::string> {
    co_return (co_await status("s.test", std::nullopt, *free_port)).note;
  };
  EXPECT_EQ(run_co(body()), "调试端口无响应，窗口可能已关闭");
}

TEST(BrowserPages, CurrentUrlAsksTheChosenPageForItsCommittedAddress) {
  struct Case {
    json reply;  // what the browser answers for the page's history; null: it closes instead
    std::optional<std::string> expected;
  };
  // Takes json for the index, not an integer, so that a row can pass the string "1".
  const auto history = [](json index, json entries) {
    return json{{"result", {{"currentIndex", std::move(index)}, {"entries", std::move(entries)}}}};
  };
  const json two = json::array({{{"id", 1}, {"url", "https://s.test/login"}},
                                {{"id", 2}, {"url", "https://s.test/orders?p=2"}}});
  // An index outside the entries, -1 or 2 for a list of two, gives an empty string. A reply of the
  // wrong shape, an error reply or a dropped connection gives std::nullopt, so callers can tell a
  // blank page from a failed query.
  const Case cases[] = {
      {history(1, two), "https://s.test/orders?p=2"},
      {history(0, two), "https://s.test/login"},
      // Nothing committed yet: shown as nothing, not as a failure.
      {history(-1, json::array()), ""},
      {history(2, two), ""},
      {history("1", two), std::nullopt},
      {history(0, json::array({{{"id", 1}}})), std::nullopt},
      {history(0, json::array({"https://s.test/"})), std::nullopt},
      {{{"result", {{"entries", two}}}}, std::nullopt},
      {{{"error", {{"message", "Not attached to a page"}}}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // One fake per case, since the messages received are counted below.
    FakeDevTools fake;
    // The listed address leads back to the same fake, so it serves both the list and the page's
    // socket. The listed url lacks "?p=2", so the first row passes only if the answer comes from
    // the history.
    fake.set_json_list(list_of({page_entry("https://s.test/orders", "S", fake.ws_url())}));
    fake.on_message([&](const std::string& m, FakePeer& peer) {
      if (c.reply.is_null()) return peer.drop();
      json r = c.reply;
      // A DevTools reply is matched to its command by id, so the request's id is copied into the
      // canned reply.
      r["id"] = json::parse(m).at("id");
      peer.text(r.dump());
    });
    auto body = [&]() -> asio::awaitable<std::optional<std::string>> {
      co_return co_await current_url("s.test", fake.port());
    };
    EXPECT_EQ(run_co(body()), c.expected) << c.reply.dump();
    // Stops the test here on a wrong count, because the next line indexes the first message.
    ASSERT_EQ(fake.received().size(), 1u);
    EXPECT_EQ(fake.received()[0], R"({"id":1,"method":"Page.getNavigationHistory","params":{}})");
    EXPECT_TRUE(fake.wait_all_closed());
  }
}

}  // namespace
}  // namespace merxel
