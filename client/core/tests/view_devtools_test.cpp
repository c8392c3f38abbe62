// The remote-view operations against a scripted DevTools endpoint: the exact requests they
// send and how they read answers the real browser rarely or never gives.
#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "browser/browser_input.hpp"
#include "browser/devtools_http.hpp"
#include "browser/input.hpp"
#include "browser/kept_pages.hpp"
#include "browser/probe.hpp"
#include "browser/screencast.hpp"
#include "browser/snapshot.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "common/cancellation.hpp"
#include "support/cdp_fake_devtools.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeDevTools;
using test::FakePeer;
using test::run_co;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The platform host passed to the operations; the fake page's address lies on it, so they find a
// page to work with.
constexpr const char* kHost = "shop.test";

// A fake browser with one page on the platform host; `answer` gives the reply body of each
// request by method (an object with "result" or "error"), or nothing for no reply.
class FakePage {
 public:
  using Answer = std::function<std::optional<json>(const std::string& method, const json& params)>;

  // The page entry names this server's own WebSocket address, so an operation that lists the pages
  // connects back here. The handler puts the request's id into the body, so an answer holds just
  // the result or the error. Whatever a test captures by reference in it must outlive the page.
  explicit FakePage(Answer answer) {
    fake.set_json_list("[" + test::page_entry("https://shop.test/home", "Home", fake.ws_url()) +
                       "]");
    fake.on_message([answer](const std::string& m, FakePeer& peer) {
      json request = json::parse(m);
      auto body = answer(request.at("method"), request.at("params"));
      // Without a reply the request stays open on the operation's side, which is how a test plays
      // a silent browser.
      if (!body) return;
      (*body)["id"] = request.at("id");
      peer.text(body->dump());
    });
  }

  // "method params" of every request, in order, once the operation's connection has ended:
  // what it sends without waiting for an answer (acknowledgements, the stop) may still be on
  // its way when the operation returns.
  std::vector<std::string> requests() const {
    EXPECT_TRUE(fake.wait_websockets_ended()) << "a DevTools connection was never ended";
    std::vector<std::string> out;
    for (const auto& m : fake.received()) {
      // Parsing and dumping again sorts the members by name, as nlohmann::json keeps objects
      // ordered by key. Expected texts must therefore list members alphabetically, with height
      // before width, whatever order the operation wrote them in.
      json r = json::parse(m);
      out.push_back(r.at("method").get<std::string>() + " " + r.at("params").dump());
    }
    return out;
  }

  FakeDevTools fake;
};

// Without an argument the result is an empty object, which is enough for commands whose answer
// carries no data.
json ok(json result = json::object()) {
  return {{"result", std::move(result)}};
}

// The viewport lock as `requests` renders it, a layout of 1440 by 900. The scale factor is sent as
// a double and so reads 1.0, while the sizes are integers.
const std::string kLock =
    R"(Emulation.setDeviceMetricsOverride {"deviceScaleFactor":1.0,"height":900,"mobile":false,"width":1440})";

// A click's own requests to the page, by their function: the world of its own it opens in the
// top frame, and each look whether the page has had the user's activation.
const std::string kWorld = "world";
// Replaces the evaluations whose expression mentions hasBeenActive; other evaluations keep their
// full text.
const std::string kActive = "active?";

// Requests with the click's page-side requests named by their function.
std::vector<std::string> named(std::vector<std::string> requests) {
  std::vector<std::string> out;
  for (auto& r : requests) {
    // The frame tree is asked for just to get the frame id for the isolated world, so the two
    // requests count as one step here.
    if (r.starts_with("Page.getFrameTree")) continue;
    if (r.starts_with("Page.createIsolatedWorld")) r = kWorld;
    if (r.starts_with("Runtime.evaluate") && r.find("hasBeenActive") != std::string::npos) {
      r = kActive;
    }
    out.push_back(r);
  }
  return out;
}

// A page as a click sees it: active from the start, from the press numbered `lands_at` on,
// or never (0); `gone_after` presses, it answers no look any more (the press navigated it).
struct ClickedPage {
  bool active_from_start = false;
  int lands_at = 1;
  int gone_after = 0;

  // Builds the page's replies around a count of presses: each mousePressed raises it, and every
  // look compares it with `lands_at` and `gone_after`.
  FakePage::Answer answer() const {
    // The struct is copied into the function, so it may be a temporary. The count sits behind a
    // shared pointer, so copies of the function go on counting together.
    return [*this, presses = std::make_shared<int>(0)](const std::string& method,
                                                       const json& params) -> std::optional<json> {
      // Counted before anything is answered, so the look that follows a press already includes it.
      if (method == "Input.dispatchMouseEvent" && params.value("type", "") == "mousePressed") {
        ++*presses;
      }
      if (method == "Page.getFrameTree")
        return json{{"result", {{"frameTree", {{"frame", {{"id", "F"}}}}}}}};
      if (method == "Page.createIsolatedWorld")
        return json{{"result", {{"executionContextId", 7}}}};
      if (method == "Runtime.evaluate") {
        // Presses count from 1. With `gone_after` at 1 the look before the press is still
        // answered, and the one after it gets this error.
        if (gone_after && *presses >= gone_after) {
          return json{{"error", {{"message", "Cannot find context with specified id"}}}};
        }
        // With `lands_at` at 3 the looks after presses 1 and 2 say false and the one after press 3
        // says true. At 0 this half is off and `active_from_start` alone decides.
        const bool active = active_from_start || (lands_at && *presses >= lands_at);
        return json{{"result", {{"result", {{"type", "boolean"}, {"value", active}}}}}};
      }
      return json{{"result", json::object()}};
    };
  }
};

// Turns a status into text, so one comparison checks both that it succeeded or failed and the
// exact message.
std::string outcome(const Status& s) {
  return s ? "ok" : s.error().display();
}

// Scripts the answers to the identity probe and checks the report together with the number of
// evaluations. A report without the shop word leads to one more look, and the second report then
// stands whatever it says; an error ends the probe at the first look.
TEST(ViewProbe, AttemptsAndReportsAsTheProbeReadsThem) {
  // The probe's report travels as JSON text inside a string value, so the cases pass dumped text
  // here and not an object.
  auto evaluated = [](json value) {
    return ok({{"result", {{"type", "string"}, {"value", value}}}});
  };
  const json with_shop = {{"title", "T"},
                          {"url", "https://shop.test/home"},
                          {"candidates", {"青禾小店"}},
                          {"hasShopWord", true}};
  const json without = {
      {"title", "T"}, {"url", "u"}, {"candidates", {"晨光文具"}}, {"hasShopWord", false}};
  struct Case {
    const char* name;
    std::vector<json> answers;  // one per evaluation, in turn
    std::string expected;
    std::size_t evaluations;
  };
  // The string "true" is no boolean, so that report counts as having no shop word and gets a
  // second look. Candidates keep just their strings: ["a",1,null,"b",["c"]] becomes ["a","b"]. The
  // 200 nested brackets go past the limit of 128 that the message names.
  const Case cases[] = {
      {"shop word at once: no second look",
       {evaluated(with_shop.dump())},
       R"({"title":"T","url":"https://shop.test/home","candidates":["青禾小店"],"source":"dom"})",
       1},
      {"second look replaces the first report",
       {evaluated(without.dump()), evaluated(with_shop.dump())},
       R"({"title":"T","url":"https://shop.test/home","candidates":["青禾小店"],"source":"dom"})",
       2},
      {"no shop word either time: the second report",
       {evaluated(R"({"candidates":["甲"],"hasShopWord":"true"})"), evaluated(without.dump())},
       R"({"title":"T","url":"u","candidates":["晨光文具"],"source":"dom"})",
       2},
      {"members of other types are dropped",
       {evaluated(R"({"title":5,"candidates":["a",1,null,"b",["c"]],"hasShopWord":true})")},
       R"({"title":"","url":"","candidates":["a","b"],"source":"dom"})",
       1},
      {"a report that is no object",
       {evaluated("[1,2]"), evaluated("\"text\"")},
       R"({"title":"","url":"","candidates":[],"source":"dom"})",
       2},
      {"no string value",
       {ok({{"result", {{"type", "number"}, {"value", 3}}}})},
       "浏览器环境错误: 探测未返回结果",
       1},
      {"no remote object", {ok(json::array())}, "浏览器环境错误: 探测未返回结果", 1},
      {"not JSON",
       {evaluated("{\"title\":")},
       "浏览器环境错误: 探测结果解析失败: malformed JSON",
       1},
      {"nested too deep",
       {evaluated(std::string(200, '[') + std::string(200, ']'))},
       "浏览器环境错误: 探测结果解析失败: JSON nested deeper than 128",
       1},
      {"the call fails",
       {json{{"error", {{"message", "Execution context was destroyed."}}}}},
       "浏览器环境错误: Runtime.evaluate 失败: Execution context was destroyed.",
       1},
  };
  for (const auto& c : cases) {
    std::atomic<std::size_t> turn{0};
    FakePage page([&](const std::string& method, const json&) -> std::optional<json> {
      if (method != "Runtime.evaluate") return ok();
      // Past the end the last answer repeats, so an evaluation too many shows up in the count
      // below and not as an exception inside the handler.
      return c.answers.at(std::min(turn++, c.answers.size() - 1));
    });
    auto r = run_co(probe_identity(kHost, page.fake.port()));
    // The report's members come out as title, url, candidates, source and not sorted by name, so
    // their order is part of what is compared.
    EXPECT_EQ(r ? dump_json(to_json(*r)) : r.error().display(), c.expected) << c.name;
    auto sent = page.fake.received();
    // This counts every message received, not just evaluations, so it also shows that the probe
    // locks no viewport and sends nothing else to the page.
    ASSERT_EQ(sent.size(), c.evaluations) << c.name;
    json params = json::parse(sent[0]).at("params");
    EXPECT_EQ(params, (json{{"awaitPromise", false},
                            {"expression", std::string(probe_expression())},
                            {"returnByValue", true}}))
        << c.name;
  }
}

TEST(ViewProbe, WithoutAPortNothingIsAsked) {
  FakePage page([](const std::string&, const json&) { return ok(); });
  auto r = run_co(probe_identity(kHost, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "浏览器环境错误: 环境尚未启动");
  // No HTTP request at all means that not even the page list was fetched.
  EXPECT_EQ(page.fake.http_requests(), 0);
}

// Takes a picture per case against scripted metrics. At full scale there is no clip and the
// metrics are not asked for; at a smaller scale the layout is read first and its size becomes the
// clip.
TEST(ViewSnapshot, RequestsFollowTheScaleAndTheReportedViewport) {
  const json picture = ok({{"data", "/9j/4AAQ"}});
  const std::string plain =
      R"(Page.captureScreenshot {"captureBeyondViewport":false,"format":"jpeg","quality":72})";
  // Takes the numbers as text because they are sent as doubles: a width of 1440 in the metrics
  // must come out as 1440.0 in the clip.
  auto clipped = [](const char* width, const char* height, const char* scale) {
    return std::string(R"(Page.captureScreenshot {"captureBeyondViewport":false,"clip":{)") +
           R"("height":)" + height + R"(,"scale":)" + scale + R"(,"width":)" + width +
           R"(,"x":0.0,"y":0.0},"format":"jpeg","quality":72})";
  };
  const std::string metrics = "Page.getLayoutMetrics {}";
  struct Case {
    double scale;
    // Null in the full-scale cases, where the metrics are never asked for.
    json metrics;
    json shot;
    std::vector<std::string> requests;
    std::string expected;
  };
  // A scale one epsilon above 1.0 still counts as full. `cssLayoutViewport` wins over
  // `layoutViewport`, so the clip is 1280.5 by 720 and not 1 by 2. A size that is missing or no
  // number falls back to 1440 by 900, as with the width given as the string "1000".
  const Case cases[] = {
      {1.0, nullptr, picture, {kLock, plain}, "/9j/4AAQ"},
      {1.0 + std::numeric_limits<double>::epsilon(), nullptr, picture, {kLock, plain}, "/9j/4AAQ"},
      {0.45,
       {{"layoutViewport", {{"clientWidth", 1440}, {"clientHeight", 900}}}},
       picture,
       {kLock, metrics, clipped("1440.0", "900.0", "0.45")},
       "/9j/4AAQ"},
      {0.62,
       {{"layoutViewport", {{"clientWidth", 1}, {"clientHeight", 2}}},
        {"cssLayoutViewport", {{"clientWidth", 1280.5}, {"clientHeight", 720}}}},
       picture,
       {kLock, metrics, clipped("1280.5", "720.0", "0.62")},
       "/9j/4AAQ"},
      {0.5,
       {{"cssLayoutViewport", {{"clientWidth", "1000"}}}},
       picture,
       {kLock, metrics, clipped("1440.0", "900.0", "0.5")},
       "/9j/4AAQ"},
      {0.5,
       json::array(),
       picture,
       {kLock, metrics, clipped("1440.0", "900.0", "0.5")},
       "/9j/4AAQ"},
      {1.0, nullptr, ok(), {kLock, plain}, "浏览器环境错误: 截图未返回数据"},
      {1.0, nullptr, ok({{"data", 42}}), {kLock, plain}, "浏览器环境错误: 截图未返回数据"},
      {1.0,
       nullptr,
       json{{"error", {{"message", "Unable to capture"}}}},
       {kLock, plain},
       "浏览器环境错误: Page.captureScreenshot 失败: Unable to capture"},
  };
  for (const auto& c : cases) {
    FakePage page([&](const std::string& method, const json&) -> std::optional<json> {
      if (method == "Page.getLayoutMetrics") return ok(c.metrics);
      if (method == "Page.captureScreenshot") return c.shot;
      return ok();
    });
    auto r = run_co(snapshot(page.fake.port(), kHost, kDefaultJpegQuality, c.scale));
    EXPECT_EQ(r ? *r : r.error().display(), c.expected) << c.scale;
    EXPECT_EQ(page.requests(), c.requests) << c.scale;
  }

  // A quality of 255 must reach the browser as given, although the JPEG scale ends at 100.
  FakePage quality([](const std::string&, const json&) { return ok({{"data", ""}}); });
  auto r = run_co(snapshot(quality.fake.port(), kHost, 255, 1.0));
  EXPECT_EQ(r.value_or("failed"), "");
  EXPECT_EQ(
      quality.requests().back(),
      R"(Page.captureScreenshot {"captureBeyondViewport":false,"format":"jpeg","quality":255})");
}

// Runs each input on a page where the first press lands and compares the whole list of requests,
// so one that is extra, missing or out of order fails the case.
TEST(ViewInput, EachInputIsItsSequenceOfRequests) {
  // Shared pieces of the expected texts. They can be cut out this way because the members are
  // sorted, which puts `button` first.
  const std::string mouse = R"(Input.dispatchMouseEvent {"button":"left",)";
  const std::string enter = R"("key":"Enter","nativeVirtualKeyCode":13,"text":"\r",)";
  struct Case {
    // Takes the port as an argument because each case gets its own fake page, started after this
    // table is built.
    std::function<asio::awaitable<Status>(std::uint16_t)> run;
    std::vector<std::string> requests;
  };
  // A click looks for the user's activation before its press and again between press and release,
  // and `buttons` is 1 while the button is held and 0 once it is let go. Enter carries the text
  // "\r" in both its events, while Tab carries none. Scrolling is a script and not an input event.
  const Case cases[] = {
      {[](std::uint16_t p) { return click(p, kHost, 12.5, 700); },
       {kLock, kWorld, kActive,
        R"(Input.dispatchMouseEvent {"type":"mouseMoved","x":12.5,"y":700.0})",
        mouse + R"("buttons":1,"clickCount":1,"type":"mousePressed","x":12.5,"y":700.0})", kActive,
        mouse + R"("buttons":0,"clickCount":1,"type":"mouseReleased","x":12.5,"y":700.0})"}},
      {[](std::uint16_t p) { return press_key(p, kHost, "Enter"); },
       {kLock,
        R"(Input.dispatchKeyEvent {)" + enter +
            R"("type":"keyDown","unmodifiedText":"\r","windowsVirtualKeyCode":13})",
        R"(Input.dispatchKeyEvent {)" + enter +
            R"("type":"keyUp","unmodifiedText":"\r","windowsVirtualKeyCode":13})"}},
      {[](std::uint16_t p) { return press_key(p, kHost, "Tab"); },
       {kLock,
        R"(Input.dispatchKeyEvent {"key":"Tab","nativeVirtualKeyCode":9,"type":"keyDown","windowsVirtualKeyCode":9})",
        R"(Input.dispatchKeyEvent {"key":"Tab","nativeVirtualKeyCode":9,"type":"keyUp","windowsVirtualKeyCode":9})"}},
      {[](std::uint16_t p) { return insert_text(p, kHost, ""); },
       {kLock, R"(Input.insertText {"text":""})"}},
      {[](std::uint16_t p) { return scroll(p, kHost, -240.5); },
       {kLock,
        R"js(Runtime.evaluate {"expression":"window.scrollBy(0, -240.5)","returnByValue":true})js"}},
  };
  for (const auto& c : cases) {
    FakePage page(ClickedPage{}.answer());
    EXPECT_EQ(outcome(run_co(c.run(page.fake.port()))), "ok");
    EXPECT_EQ(named(page.requests()), c.requests);
  }
}

// A press known not to have landed (a fresh headed window drops the first ones) is released and
// sent again; one that never lands is an error. A press that may have landed — on a page that
// was active before, or one that no longer answers — is never sent again.
TEST(ViewInput, OnlyAPressKnownNotToHaveLandedIsSentAgain) {
  struct Case {
    const char* name;
    ClickedPage page;
    // The presses the page must have seen; the releases must match the same number.
    int presses;
    std::string expected;
  };
  // With `lands_at` at 3 the looks after the first two presses say no, so a third is sent. When
  // none lands, the click gives up after 10. In the last case the look after the press gets an
  // error, which leaves open whether it landed, so one press is all and the click counts as done.
  const Case cases[] = {
      {"lands at the third", {.lands_at = 3}, 3, "ok"},
      {"never lands", {.lands_at = 0}, 10, "浏览器环境错误: 点击未送达页面"},
      {"active before", {.active_from_start = true, .lands_at = 0}, 1, "ok"},
      {"gone after the press", {.lands_at = 0, .gone_after = 1}, 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePage page(c.page.answer());
    // The longer bound leaves room for the ten presses of the case that never lands.
    auto done = outcome(run_co(click(page.fake.port(), kHost, 5, 6), 30s));
    int presses = 0, releases = 0;
    for (const auto& r : page.requests()) {
      // The comparison adds 1 for each request that contains the text and 0 for the others.
      presses += r.find("mousePressed") != std::string::npos;
      releases += r.find("mouseReleased") != std::string::npos;
    }
    EXPECT_EQ(done, c.expected);
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(releases, presses) << "a press was left held";
  }
}

// Makes one step fail at a time and shows, by the number of requests, that nothing after that step
// was sent.
TEST(ViewInput, AFailedStepEndsTheSequence) {
  // Wraps the ordinary page: a request with this method, and with this type when one is given,
  // gets an error, and the others go on to `normal`.
  auto failing = [](std::string failing_method, std::string failing_type) {
    return [=, normal = ClickedPage{}.answer()](const std::string& method,
                                                const json& params) -> std::optional<json> {
      if (method == failing_method &&
          (failing_type.empty() || params.value("type", "") == failing_type)) {
        // An error with a code but no message, so the expected text below has to speak of an
        // unknown CDP error.
        return json{{"error", {{"code", -32000}}}};
      }
      return normal(method, params);
    };
  };
  FakePage pressed(failing("Input.dispatchMouseEvent", "mousePressed"));
  // An error in answer to the press does not prove that the page missed it. The message therefore
  // adds that the action may have reached the page, and neither a release nor another press
  // follows.
  EXPECT_EQ(outcome(run_co(click(pressed.fake.port(), kHost, 1, 2))),
            "浏览器环境错误: Input.dispatchMouseEvent 失败: 未知 CDP 错误，操作可能已送达页面");
  EXPECT_EQ(named(pressed.requests()).size(), 5u);  // lock, world, active?, moved, pressed

  FakePage down(failing("Input.dispatchKeyEvent", "keyDown"));
  EXPECT_FALSE(run_co(press_key(down.fake.port(), kHost, "Escape")));
  EXPECT_EQ(down.requests().size(), 2u);  // lock, keyDown: no keyUp

  // The viewport request has no `type` member, so the type is left open and the method alone
  // decides.
  FakePage locked(failing("Emulation.setDeviceMetricsOverride", ""));
  EXPECT_FALSE(run_co(insert_text(locked.fake.port(), kHost, "x")));
  EXPECT_EQ(locked.requests().size(), 1u);

  FakePage unknown([](const std::string&, const json&) { return ok(); });
  EXPECT_EQ(outcome(run_co(press_key(unknown.fake.port(), kHost, "enter"))),
            "浏览器环境错误: 不支持的按键: enter");
  // The key name is checked before anything is connected. Names are case-sensitive, so "enter" is
  // refused although "Enter" is known, and the server sees neither an HTTP request nor a WebSocket
  // session.
  EXPECT_EQ(unknown.fake.http_requests() + unknown.fake.websocket_sessions(), 0);
}

// An event list is refused as a whole, naming the first wrong field, so nothing of it is sent.
TEST(ViewBrowserInput, AListIsReadWholeOrRefused) {
  // Messages count events from 0, so a wrong field in the second event reads "event 1" even though
  // the first was fine. Modifiers are a sum of the flags 1, 2, 4 and 8, which makes 15 the largest
  // and 16 the first refused.
  const std::pair<const char*, const char*> refused[] = {
      {R"([{"type":"mouseMoved"}])", "event 0: `x` must be a number, found nothing"},
      {R"({"type":"mouseMoved"})", "an array of events"},
      {R"([{"type":"mouseMoved","x":1,"y":2},{"type":"mouseMoved","x":"1","y":2}])",
       "event 1: `x` must be a finite number"},
      {R"([{"type":"mousePressed","x":1,"y":2,"button":"thumb"}])",
       "event 0: `button` must be one of none, left, middle, right, back, forward"},
      {R"([{"type":"mousePressed","x":1,"y":2,"clickCount":4}])",
       "event 0: `clickCount` must be an integer from 0 to 3"},
      {R"([{"type":"keyDown","code":"KeyA"}])", "event 0: `key` must be a string, found nothing"},
      {R"([{"type":"keyDown","key":"a","modifiers":16}])",
       "event 0: `modifiers` must be an integer from 0 to 15"},
      {R"([{"type":"char","text":""}])", "event 0: `text` must be a non-empty string"},
      {R"([{"type":"swipe"}])", "event 0: `type` must be an input event type"},
      {R"([{"type":"chooseOption","x":1,"y":2}])", "event 0: `option` must be an option's index"},
      {R"([3])", "event 0: an object"},
  };
  for (const auto& [events, error] : refused) {
    auto read = read_input_events(json::parse(events));
    ASSERT_FALSE(read) << events;
    EXPECT_EQ(read.error(), error);
  }
  json many = json::array();
  // Each of the 1001 events is valid by itself, so the length of the list is what gets it refused.
  for (int i = 0; i < 1001; ++i) many.push_back({{"type", "copy"}});
  EXPECT_FALSE(read_input_events(many));

  // Fields left out take defaults: a press with no button is a left one with a click count of 1,
  // and a wheel event may give `deltaX` alone.
  auto read = read_input_events(json::parse(
      R"([{"type":"mousePressed","x":1,"y":2},{"type":"mouseWheel","x":1,"y":2,"deltaX":-30}])"));
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)[0].button, "left");
  EXPECT_EQ((*read)[0].click_count, 1);
  EXPECT_EQ((*read)[1].delta_x, -30);
}

// A run of moves shrinks to its last one, but any other event ends the run. Moves to 1 and 2
// before a press at 2 leave the move to 2 and the press, so a press still follows the move to its
// own place.
TEST(ViewBrowserInput, MovesMergeOnlyWithTheMovesAfterThem) {
  // Writes the merged list as "kind@x" words, so one comparison covers order, kinds and positions.
  auto kinds = [](std::vector<InputEvent> events) {
    std::string out;
    for (const auto& e : merge_moves(std::move(events))) {
      out += std::string(input_type_name(e.kind)) + "@" + js_number(e.x) + " ";
    }
    return out;
  };
  auto at = [](InputKind kind, double x) { return InputEvent{.kind = kind, .x = x}; };
  using K = InputKind;
  EXPECT_EQ(kinds({at(K::MouseMoved, 1), at(K::MouseMoved, 2), at(K::MousePressed, 2),
                   at(K::MouseMoved, 3), at(K::MouseMoved, 4), at(K::MouseReleased, 4),
                   at(K::MouseMoved, 5)}),
            "mouseMoved@2 mousePressed@2 mouseMoved@4 mouseReleased@4 mouseMoved@5 ");
  // A key between two moves keeps both. Merging across it would change where the pointer is when
  // the key arrives.
  EXPECT_EQ(kinds({at(K::MouseMoved, 1), at(K::KeyDown, 0), at(K::MouseMoved, 2)}),
            "mouseMoved@1 keyDown@0 mouseMoved@2 ");
}

// The physical key wins over the character it types: Digit7 with "&" gives 55, the code of "7". A
// letter gives the value of its capital, so "z" gives 90. Numpad3 is 96 + 3 = 99, apart from the 3
// of the digit row, and a name with no code, such as "Dead", gives 0.
TEST(ViewBrowserInput, KeyCodesComeFromThePhysicalKeyOrItsName) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"KeyA", "a", 65},    {"", "z", 90},       {"Digit7", "&", 55},  {"Enter", "Enter", 13},
      {"", "PageDown", 34}, {"F12", "F12", 123}, {"Numpad3", "3", 99}, {"", "Dead", 0},
  };
  for (const auto& [code, key, vk] : cases) EXPECT_EQ(virtual_key_code(code, key), vk) << key;
}

// A page for the workspace's input: its own world answers `world` for every evaluation.
FakePage::Answer workspace_page(std::function<json(const std::string& expression)> world) {
  // The function `world` gets the expression's text, so a test can tell the page's scripts apart
  // by a piece of what they contain.
  return [world](const std::string& method, const json& params) -> std::optional<json> {
    if (method == "Page.getFrameTree")
      return json{{"result", {{"frameTree", {{"frame", {{"id", "F"}}}}}}}};
    if (method == "Page.createIsolatedWorld") return json{{"result", {{"executionContextId", 9}}}};
    if (method == "Runtime.evaluate") {
      return json{{"result", {{"result", {{"value", world(params.at("expression"))}}}}}};
    }
    // Key events for "F" are the ones that fail, so a test can cause an error in the middle of a
    // list by pressing that key. Events that have no `key` pass, as the lookup has a default.
    if (method == "Input.dispatchKeyEvent" && params.value("key", "") == "F") {
      return json{{"error", {{"message", "no"}}}};
    }
    return ok();
  };
}

// Connects, reads the events and sends them within a single run, because the connection lives on
// that run's executor. A failure to connect, to read or to send comes back as the same kind of
// result.
Result<InputOutcome> send_to(FakePage& page, const char* events) {
  return run_co([&]() -> asio::awaitable<Result<InputOutcome>> {
    auto cdp = co_await open_page(page.fake.port(), kHost);
    if (!cdp) co_return fail(cdp.error());
    auto read = read_input_events(json::parse(events));
    // The reader reports plain text, which is wrapped here to fit the result's error type.
    if (!read) co_return fail(AppError::browser(read.error()));
    co_return co_await send_input(*cdp, std::move(*read));
  }());
}

// Input-domain requests only, shortened to their method's last part and type.
std::vector<std::string> acts(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (!r.starts_with("Input.")) continue;
    // A request reads "method params", so everything after the first blank is the JSON.
    json params = json::parse(r.substr(r.find(' ') + 1));
    // The 6 skips "Input.". In "Input.insertText {...}" the blank is at 16, and the 10 characters
    // from 6 on are "insertText".
    std::string act = r.substr(6, r.find(' ') - 6);
    // Type, text and key code are added where the request has them, which gives for example
    // "dispatchKeyEvent keyDown a 65".
    if (params.contains("type")) act += " " + params["type"].get<std::string>();
    if (params.contains("text")) act += " " + params["text"].get<std::string>();
    if (params.contains("windowsVirtualKeyCode"))
      act += " " + params["windowsVirtualKeyCode"].dump();
    out.push_back(act);
  }
  return out;
}

// Ten events become nine requests, since the two moves at the start merge into the later one. The
// "a" pressed with modifier 2, which is Ctrl, goes out as a rawKeyDown without its text, so the
// page sees a shortcut and no letter is typed.
TEST(ViewBrowserInput, EventsLeaveInOrderEachOnce) {
  FakePage page(workspace_page([](const std::string&) { return json(nullptr); }));
  auto sent = send_to(page, R"([
    {"type":"mouseMoved","x":1,"y":1},{"type":"mouseMoved","x":5,"y":5},
    {"type":"mousePressed","x":5,"y":5,"buttons":1},{"type":"mouseReleased","x":5,"y":5},
    {"type":"keyDown","key":"a","code":"KeyA","text":"a"},{"type":"keyUp","key":"a","code":"KeyA"},
    {"type":"keyDown","key":"a","code":"KeyA","text":"a","modifiers":2},
    {"type":"imeSetComposition","text":"中"},{"type":"insertText","text":"中文"},
    {"type":"keyDown","key":"Enter","code":"Enter","text":"\r"}])");
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(acts(page.requests()),
            (std::vector<std::string>{
                "dispatchMouseEvent mouseMoved", "dispatchMouseEvent mousePressed",
                "dispatchMouseEvent mouseReleased", "dispatchKeyEvent keyDown a 65",
                "dispatchKeyEvent keyUp 65", "dispatchKeyEvent rawKeyDown 65",
                "imeSetComposition 中", "insertText 中文", "dispatchKeyEvent keyDown \r 13"}));
  // The page answered null to every script, so there is no list, menu or copied text for the view.
  EXPECT_FALSE(sent->select || sent->menu || sent->copied);
}

// The fake page refuses key events for "F", the second event here. The first has been sent by then
// and stays sent.
TEST(ViewBrowserInput, AFailureEndsTheListAndSaysItMayHaveLanded) {
  FakePage page(workspace_page([](const std::string&) { return json(nullptr); }));
  auto sent = send_to(page, R"([{"type":"keyDown","key":"e"},{"type":"keyDown","key":"F"},
                                {"type":"keyUp","key":"F"}])");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message().find("操作可能已送达页面"), std::string::npos);
  // The "e" and the refused "F" went out; the keyUp behind them never left.
  EXPECT_EQ(acts(page.requests()).size(), 2u);
}

// What headless does not draw comes back to the view: a pressed <select> (its press withheld
// from the page, whose own list would stay unseen), a right press the page left to the browser,
// the selection of a copy; a choice is set on the page and a paste given to its handlers first.
TEST(ViewBrowserInput, WhatTheViewDrawsComesBack) {
  // What the page reports for the <select> under the pointer: its box, the index of the chosen
  // option, and the options, the second of them disabled.
  const json list = {
      {"x", 10},
      {"y", 20},
      {"width", 100},
      {"height", 24},
      {"selected", 0},
      {"options", {{{"label", "一"}, {"disabled", false}}, {{"label", "二"}, {"disabled", true}}}}};
  FakePage page(workspace_page([&](const std::string& expression) -> json {
    // Both pieces of text must be there for the list to be given; a script with just one of them
    // falls through to the answers below.
    if (expression.find("closest('select')") != std::string::npos &&
        expression.find("el.focus()") != std::string::npos)
      return list;
    if (expression.find("merxelMenu === true") != std::string::npos) return true;
    if (expression.find("getSelection") != std::string::npos) return "选中的字";
    return true;
  }));
  auto sent = send_to(page, R"([{"type":"mousePressed","x":15,"y":25},
    {"type":"mousePressed","x":40,"y":40,"button":"right"},{"type":"copy"},
    {"type":"chooseOption","x":15,"y":25,"option":1},{"type":"paste","text":"贴"}])");
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(sent->select);
  EXPECT_EQ(sent->select->options.size(), 2u);
  EXPECT_TRUE(sent->select->options[1].disabled);
  EXPECT_EQ(sent->menu, std::pair(40.0, 40.0));
  EXPECT_EQ(sent->copied, "选中的字");
  // Five events leave four requests. The left press is missing because it opened the list, and the
  // choice because a script sets it. The right press goes to the page, the copy goes as a press
  // and release of key 67, which is "C", and the paste ends as inserted text.
  EXPECT_EQ(
      acts(page.requests()),
      (std::vector<std::string>{"dispatchMouseEvent mousePressed", "dispatchKeyEvent rawKeyDown 67",
                                "dispatchKeyEvent keyUp 67", "insertText 贴"}));
}

// The page list is the browser's answer on the checked port; an address it names anywhere else
// is not that browser's, and is neither resolved nor connected to.
TEST(ViewInput, PagesAreReachedOnlyOnTheCheckedPortOfTheLoopback) {
  // The page list is asked of `checked`, while `elsewhere` is a working server that a followed
  // address could reach, so a wrong connection would be counted and not just fail.
  FakeDevTools elsewhere;
  FakeDevTools checked;
  const std::string port = std::to_string(checked.port());
  const std::string named_elsewhere[] = {
      elsewhere.ws_url(),
      "ws://localhost:" + port + "/devtools/page/A",
      "ws://merxel-page.invalid:" + port + "/devtools/page/A",
      "ws://127.0.0.1:" + port + "0/devtools/page/A",
      "ws://127.0.0.1.nip.io:" + port + "/devtools/page/A",
      "wss://127.0.0.1:" + port + "/devtools/page/A",
  };
  for (const auto& ws : named_elsewhere) {
    SCOPED_TRACE(ws);
    checked.set_json_list("[" + test::page_entry("https://shop.test/home", "Home", ws) + "]");
    EXPECT_EQ(outcome(run_co(click(checked.port(), kHost, 1, 2))),
              "浏览器环境错误: 没有可用的页面");
  }
  // No session on either server shows that the addresses were turned down before a connection was
  // made.
  EXPECT_EQ(elsewhere.websocket_sessions() + checked.websocket_sessions(), 0);
  // The IPv6 loopback counts as loopback too. This asks the address check alone and connects to
  // nothing.
  EXPECT_TRUE(is_devtools_address_on("ws://[::1]:" + port + "/devtools/page/A", checked.port()));
}

// Covers values that common number formatting writes with an exponent: 1e21 must become a 1 with
// 21 zeros, and 5e-7 must become 0.0000005.
TEST(ViewInput, NumbersAreWrittenShortestWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {120, "120"},
      {-240.5, "-240.5"},
      {0, "0"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {5e-7, "0.0000005"},
      {-1.5e-10, "-0.00000000015"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(js_number(value), text) << value;
  // The largest double is about 1.8e308, which takes 309 digits before the point, so the length
  // shows that no exponent was used. Reading the text back must give the same value, so the short
  // form loses nothing.
  std::string largest = js_number(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.size(), 309u);
  EXPECT_EQ(std::strtod(largest.c_str(), nullptr), std::numeric_limits<double>::max());
  // The other end of the range, about 4.9e-324, must come out as a long row of zeros after the
  // point and still read back exactly.
  std::string smallest = js_number(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(smallest.rfind("0.000", 0), 0u);
  // strtod, not stod: it reads subnormal values without calling them out of range.
  EXPECT_EQ(std::strtod(smallest.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
}

// What the browser answers a stream that lays its page out: a window with a frame of 0 by 80.
std::optional<json> window_answer(const std::string& method) {
  // The evaluated pair is the outer minus the inner size of the window. With [0, 80] a page of
  // 1440 by 900 needs a window of 1440 by 980, the size the frames test expects to be set.
  static const std::map<std::string, json> answers = {
      {"Browser.getWindowForTarget", {{"windowId", 1}, {"bounds", {{"windowState", "normal"}}}}},
      {"Page.getFrameTree", {{"frameTree", {{"frame", {{"id", "top"}}}}}}},
      {"Page.createIsolatedWorld", {{"executionContextId", 5}}},
      {"Runtime.evaluate", {{"result", {{"value", json::array({0, 80})}}}}},
      {"Browser.setWindowBounds", json::object()},
  };
  auto it = answers.find(method);
  // Nothing for other methods leaves them to the caller, which may start sending frames or stay
  // silent.
  if (it == answers.end()) return std::nullopt;
  return it->second;
}

// The fake browser's side of a screencast: the frames it sends once asked to start.
struct ScreencastRun {
  std::vector<std::string> frames;
  std::vector<std::string> requests;
  // Holds "ok" or the error's text once the stream has returned, a fixed phrase if it was cut off
  // by an exception, and stays empty if it was still running when the time ran out.
  std::string outcome;
};

// Runs one stream until it ends or ten seconds have passed, and gathers what it handed on and what
// it sent. `on_start` plays the browser from the start request on, `stop_after` can stop the
// stream from inside its frame callback, and `stop_at_once` stops it before its first step.
ScreencastRun run_screencast(std::function<void(const json& start, FakePeer&)> on_start,
                             std::function<bool(const std::string& frame)> stop_after = {},
                             bool stop_at_once = false) {
  ScreencastRun run;
  // This answer gives way to the handler set next, which needs the peer itself because frames are
  // sent without a request of their own.
  FakePage page([](const std::string&, const json&) { return std::optional<json>(ok()); });
  page.fake.on_message([on_start](const std::string& m, FakePeer& peer) {
    json request = json::parse(m);
    const std::string method = request.at("method");
    // Requests that match neither branch, such as the acknowledgements, get no reply.
    if (auto answer = window_answer(method)) {
      peer.text(json{{"id", request.at("id")}, {"result", *answer}}.dump());
    } else if (method == "Page.startScreencast") {
      on_start(request, peer);
    }
  });
  // The stream is stopped by cancelling its coroutine, from its own thread.
  asio::io_context io;
  asio::cancellation_signal stop;
  std::optional<Status> ended;
  asio::co_spawn(io,
                 screencast(page.fake.port(), kHost, {},
                            [&](std::string_view frame) {
                              // The view owns no memory, so the frame is copied before the
                              // callback returns.
                              run.frames.emplace_back(frame);
                              if (stop_after && stop_after(run.frames.back())) {
                                stop.emit(asio::cancellation_type::terminal);
                              }
                            }),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Status s) {
                   // An exception arrives in place of a status when the coroutine is cut off
                   // before it can return one.
                   if (e) {
                     run.outcome = "cancelled before it began";
                   } else {
                     ended = std::move(s);
                   }
                 }));
  // Sent before `io` runs, so the coroutine has not taken its first step yet.
  if (stop_at_once) stop.emit(asio::cancellation_type::terminal);
  // This returns as soon as no work is left, so the ten seconds pass in full only when the stream
  // hangs.
  io.run_for(10s);
  if (ended) run.outcome = outcome(*ended);
  run.requests = page.requests();
  return run;
}

// Joins the two members with a comma and leaves out an empty one, so a test can build frames that
// lack their data or session id, or that carry an id of the wrong type.
std::string frame(const std::string& data_member, const std::string& session_member) {
  std::string params;
  for (const auto& m : {data_member, session_member}) {
    if (!m.empty()) params += (params.empty() ? "" : ",") + m;
  }
  return R"({"method":"Page.screencastFrame","params":{)" + params + "}}";
}

// Sends good and odd messages in one burst and checks three things: which frames are handed on,
// which ids are acknowledged, and that the stop is the last request.
TEST(ViewScreencast, FramesAreAcknowledgedThenHandedOnUntilStopped) {
  auto run = run_screencast(
      [](const json& start, FakePeer& peer) {
        // Frames can overtake the reply to the start request, so two are sent ahead of it. Both
        // are acknowledged though neither is handed on.
        peer.text(frame("", R"("sessionId":1)"));
        // An id that is no signed 64-bit integer is acknowledged as 0. That goes for the string
        // "2" here, for 3.5, for a missing id, and for 9223372036854775808, which is one more than
        // the type can hold.
        peer.text(frame(R"("data":"")", R"("sessionId":"2")"));
        peer.text(R"({"id":)" + start.at("id").dump() + R"(,"result":{}})");
        peer.text(frame(R"("data":"AAA")", R"("sessionId":3.5)"));
        peer.text(R"({"method":"Page.frameNavigated","params":{"data":"not a frame"}})");
        // A binary message is passed over, so "BIN" is not handed on and 4 is not acknowledged,
        // although the text inside is a proper frame. The broken JSON after it must not end the
        // stream either.
        peer.binary(frame(R"("data":"BIN")", R"("sessionId":4)"));
        peer.text("{ not json");
        // A frame event without params holds no picture but is still acknowledged, with 0.
        peer.text(R"({"method":"Page.screencastFrame"})");
        peer.text(frame(R"("data":"BBB")", ""));
        peer.text(frame(R"("data":"CCC")", R"("sessionId":9223372036854775808)"));
        peer.text(frame(R"("data":"DDD")", R"("sessionId":-7)"));
        // Follows the frame that stops the stream, so neither its picture nor an acknowledgement
        // of 8 may appear.
        peer.text(frame(R"("data":"EEE")", R"("sessionId":8)"));
      },
      [](const std::string& f) { return f == "DDD"; });
  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(run.frames, (std::vector<std::string>{"AAA", "BBB", "CCC", "DDD"}));
  // The window is laid out before the start, its height being 900 plus the frame's 80. The
  // acknowledgement of -7 is there although the callback stopped the stream on that very frame,
  // which shows that a frame is acknowledged before it is handed on.
  const std::vector<std::string> expected = {
      "Browser.getWindowForTarget {}",
      "Page.getFrameTree {}",
      R"(Page.createIsolatedWorld {"frameId":"top","worldName":"merxel-layout"})",
      R"(Runtime.evaluate {"contextId":5,"expression":"[outerWidth - innerWidth, outerHeight - innerHeight]","returnByValue":true})",
      R"(Browser.setWindowBounds {"bounds":{"height":980,"width":1440},"windowId":1})",
      R"(Page.startScreencast {"everyNthFrame":1,"format":"jpeg","maxHeight":750,"maxWidth":1200,"quality":48})",
      R"(Page.screencastFrameAck {"sessionId":1})",
      R"(Page.screencastFrameAck {"sessionId":0})",
      R"(Page.screencastFrameAck {"sessionId":0})",
      R"(Page.screencastFrameAck {"sessionId":0})",
      R"(Page.screencastFrameAck {"sessionId":0})",
      R"(Page.screencastFrameAck {"sessionId":0})",
      R"(Page.screencastFrameAck {"sessionId":-7})",
      "Page.stopScreencast {}",
  };
  EXPECT_EQ(run.requests, expected);
}

TEST(ViewScreencast, FailuresEndTheStreamWithTheirError) {
  struct Case {
    std::function<void(const json&, FakePeer&)> on_start;
    std::string expected;
  };
  // Sends a frame before the error, so the stream is already producing when its start is refused.
  // The error is pasted in as raw JSON, which allows shapes a normal reply would not have.
  auto error_reply = [](std::string error) {
    return [error](const json& start, FakePeer& peer) {
      peer.text(frame(R"("data":"AAA")", R"("sessionId":1)"));
      peer.text(R"({"id":)" + start.at("id").dump() + R"(,"error":)" + error + "}");
    };
  };
  // A message is quoted when it is a string; no message, a number, or an error that is itself
  // plain text all read as unknown. A connection cut off and one closed in order give the same
  // error.
  const Case cases[] = {
      {error_reply(R"({"code":-32000})"), "浏览器环境错误: startScreencast 失败: 未知错误"},
      {error_reply(R"({"message":7})"), "浏览器环境错误: startScreencast 失败: 未知错误"},
      {error_reply(R"("text")"), "浏览器环境错误: startScreencast 失败: 未知错误"},
      {error_reply(R"({"message":"Not attached to an active page"})"),
       "浏览器环境错误: startScreencast 失败: Not attached to an active page"},
      {[](const json&, FakePeer& peer) { peer.drop(); }, "浏览器环境错误: CDP 连接已断开"},
      {[](const json&, FakePeer& peer) { peer.close(); }, "浏览器环境错误: CDP 连接已断开"},
  };
  for (const auto& c : cases) {
    auto run = run_screencast(c.on_start);
    EXPECT_EQ(run.outcome, c.expected);
    // After a failure the stream must not end by asking for a stop. The list may be empty, and
    // then it has no last element to look at.
    EXPECT_TRUE(run.requests.empty() || run.requests.back() != "Page.stopScreencast {}");
  }
}

TEST(ViewScreencast, AStopIsSeenOnASilentPageWithinAboutOneTick) {
  // Asked before it began: the stream ends at once, a stop, and never reaches the browser.
  auto at_once = run_screencast([](const json&, FakePeer&) {}, {}, true);
  EXPECT_EQ(at_once.outcome, "ok");
  EXPECT_TRUE(at_once.requests.empty());

  // Asked while the page sends nothing: by the cancellation handed on to the read under way, or,
  // where the coroutine records its cancellation only, at the next read tick.
  for (const bool recorded_only : {false, true}) {
    SCOPED_TRACE(recorded_only ? "recorded only" : "handed on");
    // Answers the layout requests and then nothing, not even the start, so the stream is waiting
    // in a read when the stop comes.
    FakePage page([](const std::string& method, const json&) -> std::optional<json> {
      if (auto answer = window_answer(method)) return ok(*answer);
      return std::nullopt;
    });
    Clock::time_point stopped_at, ended;
    // Begins as an error, so the check for "ok" passes only if the stream really returned.
    Status streamed = fail(AppError::browser("not run"));
    auto stream = [&]() -> asio::awaitable<void> {
      // Without this, a cancelled coroutine throws at its next co_await, and the lines that note
      // the stream's result and its end could be skipped.
      co_await asio::this_coro::throw_if_cancelled(false);
      if (recorded_only) (void)co_await record_cancellation_only();
      streamed = co_await screencast(page.fake.port(), kHost, {}, [](std::string_view) {});
      ended = Clock::now();
    };
    auto stopper = [&]() -> asio::awaitable<void> {
      // Half a second lets the stream get through the layout requests and into its waiting read.
      asio::steady_timer pause(co_await asio::this_coro::executor, 500ms);
      co_await pause.async_wait(asio::use_awaitable);
      stopped_at = Clock::now();
    };
    run_co(
        [&]() -> asio::awaitable<bool> {
          // The || operator cancels the branch still running once the other has finished and then
          // waits for it, so `ended` is set before this returns.
          co_await (stream() || stopper());
          co_return true;
        }(),
        10s);
    EXPECT_EQ(outcome(streamed), "ok");
    // Both ways of stopping are held to the same limit: one read tick plus 400 ms of slack,
    // counted from the moment the stopper finished.
    EXPECT_LT(ended - stopped_at, kScreencastReadTick + 400ms);
    const auto requests = page.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "Page.stopScreencast {}");
  }
}

// The account's kept connection on a fake browser that is the profile's own: the page answers
// the viewport `reported` gives for each layout request in turn (a locked one by default) and
// a picture for each capture, or as `capture` says for the one numbered `special`.
struct KeptBrowser {
  using Capture = std::function<void(const json& request, FakePeer& peer)>;

  explicit KeptBrowser(std::function<json(int request)> reported = {}, int special = 0,
                       Capture capture = {}) {
    // Ties the fake server to the profile folder, since a kept connection is meant for the
    // profile's own browser and not for whatever answers on the port.
    test::make_profile_browser(page.fake, profile());
    page.fake.on_message(
        [=, layouts = std::make_shared<int>(0), captures = std::make_shared<int>(0)](
            const std::string& m, FakePeer& peer) {
          json request = json::parse(m);
          const std::string method = request.at("method");
          // The method is compared first, so the counter rises for captures alone. The first
          // capture is number 1, so with `special` at 0 none matches and an empty `capture` is
          // never called.
          if (method == "Page.captureScreenshot" && ++*captures == special) {
            capture(request, peer);
            return;
          }
          json body = ok();
          if (method == "Page.getLayoutMetrics") {
            // Turns start at 1 and run on across all connections to this browser; they do not
            // start again with a new one.
            const int turn = ++*layouts;
            body = ok({{"cssLayoutViewport", reported ? reported(turn) : viewport(1440, 900)}});
          } else if (method == "Page.captureScreenshot") {
            body = ok({{"data", "/9j/"}});
          }
          body["id"] = request.at("id");
          peer.text(body.dump());
        });
  }

  static json viewport(int width, int height) {
    return {{"clientWidth", width}, {"clientHeight", height}};
  }
  std::string profile() const { return (dir.path() / "profile").string(); }
  KeptPageTarget target() const {
    return {.port = page.fake.port(), .profile = profile(), .host = kHost};
  }

  // Declared before `page` and so destroyed after it: the profile folder is still there while the
  // server shuts down.
  test::TempDir dir;
  FakePage page{[](const std::string&, const json&) { return std::optional<json>(ok()); }};
};

const std::string kMetrics = "Page.getLayoutMetrics {}";
const PictureOptions kWallPicture{.quality = 45, .scale = 0.45};

// The capture a picture at scale 0.45 must lead to, with the page's reported size as its clip;
// size and quality are what the tests vary.
std::string scaled_shot(const char* width, const char* height, int quality = 45) {
  return std::string(R"(Page.captureScreenshot {"captureBeyondViewport":false,"clip":{)") +
         R"("height":)" + height + R"(,"scale":0.45,"width":)" + width +
         R"(,"x":0.0,"y":0.0},"format":"jpeg","quality":)" + std::to_string(quality) + "}";
}

std::string text_of(const Result<std::string>& r) {
  return r ? *r : r.error().display();
}

// Takes a wall picture for each account in turn, all in one run, since the kept connections
// live on its executor; `between` runs after each. The outcomes as text.
std::vector<std::string> wall_pictures(KeptPages& kept, const KeptPageTarget& target,
                                       std::vector<std::int64_t> accounts,
                                       std::function<void(std::size_t taken)> between = {}) {
  return run_co([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto account : accounts) {
      out.push_back(text_of(co_await kept.picture(account, target, kWallPicture)));
      // The argument is the number of pictures taken so far, so it is 1 after the first.
      if (between) between(out.size());
    }
    // The connections have to be dropped while their executor still runs. `requests` also waits
    // for them to end, so a kept one would hold it up.
    kept.drop_all();
    co_return out;
  }());
}

// The first picture of an account opens its connection and locks the viewport; later ones send
// just a layout request and a capture. Three pictures for account 1 and one for account 2 thus
// make two sessions and two locks among ten requests.
TEST(ViewKeptPages, EachAccountKeepsOneConnectionLockedOnce) {
  KeptBrowser browser;
  KeptPages kept;
  std::vector<std::size_t> sizes;
  auto outcomes = wall_pictures(kept, browser.target(), {1, 1, 1, 2},
                                [&](std::size_t) { sizes.push_back(kept.size()); });
  EXPECT_EQ(outcomes, std::vector<std::string>(4, "/9j/"));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 2}));
  EXPECT_EQ(browser.page.fake.websocket_sessions(), 2);
  const std::string shot = scaled_shot("1440.0", "900.0");
  EXPECT_EQ(browser.page.requests(),
            (std::vector<std::string>{kLock, kMetrics, shot, kMetrics, shot, kMetrics, shot, kLock,
                                      kMetrics, shot}));
}

// A connection that failed is never used again. Only one the browser ended is replaced at once,
// and only by a connection to the profile's own browser: the picture is taken once more.
TEST(ViewKeptPages, OnlyAnEndedConnectionIsReplacedAtOnce) {
  // Cuts the connection with the capture unanswered, while `refused` below answers it with an
  // error and leaves the connection open.
  const auto dropped = [](const json&, FakePeer& peer) { peer.drop(); };
  const auto refused = [](const json& request, FakePeer& peer) {
    peer.text(json{{"id", request.at("id")}, {"error", {{"message", "Unable to capture"}}}}.dump());
  };
  const std::string no_page = "浏览器环境错误: 没有可用的页面";
  struct Case {
    const char* name;
    KeptBrowser::Capture second_capture;
    // When false, the profile is made to name another browser after the first picture.
    bool still_ours;
    std::vector<std::string> outcomes;
    int sessions;
  };
  // The second capture is the one that goes wrong. After a cut the same call connects again and
  // still returns a picture, which makes two sessions. If the profile names another browser by
  // then, no second connection is made. An error reply is returned as it is, and the second
  // session is opened by the third picture.
  const Case cases[] = {
      {"ended: replaced", dropped, true, {"/9j/", "/9j/", "/9j/"}, 2},
      {"ended, another browser on the port now", dropped, false, {"/9j/", no_page, no_page}, 1},
      {"answered with an error: not taken again",
       refused,
       true,
       {"/9j/", "浏览器环境错误: Page.captureScreenshot 失败: Unable to capture", "/9j/"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptBrowser browser({}, 2, c.second_capture);
    KeptPages kept;
    auto outcomes = wall_pictures(kept, browser.target(), {1, 1, 1}, [&](std::size_t taken) {
      if (taken == 1 && !c.still_ours) {
        // Chromium's own layout for this file: the port on the first line, the browser's WebSocket
        // path on the second. The port still matches, but the path names a different browser, so
        // the port alone must not be enough.
        std::ofstream(browser.profile() + "/DevToolsActivePort")
            << browser.page.fake.port() << "\n/devtools/browser/another";
      }
    });
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(browser.page.fake.websocket_sessions(), c.sessions);
  }
}

TEST(ViewKeptPages, PicturesOfOneAccountTakeTurnsOnItsConnection) {
  KeptBrowser browser;
  const auto target = browser.target();
  KeptPages kept;
  // Each picture asks for a quality of its own, so its capture can be told from the others in the
  // list of requests.
  auto picture = [&](std::uint8_t quality) -> asio::awaitable<std::string> {
    co_return text_of(co_await kept.picture(7, target, {.quality = quality, .scale = 0.45}));
  };
  auto outcomes = run_co([&]() -> asio::awaitable<std::vector<std::string>> {
    // The && operator starts all four pictures together and finishes when the last is done, so
    // they compete for the one connection of account 7.
    auto [a, b, c, d] = co_await (picture(10) && picture(20) && picture(30) && picture(40));
    kept.drop_all();
    co_return std::vector<std::string>{a, b, c, d};
  }());
  EXPECT_EQ(outcomes, std::vector<std::string>(4, "/9j/"));
  EXPECT_EQ(browser.page.fake.websocket_sessions(), 1);
  // Each picture's requests follow one another: a layout request, then its own capture.
  auto requests = browser.page.requests();
  // One lock and four pairs of layout request and capture: 1 + 4 × 2 = 9.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[0], kLock);
  // A multiset, because the order in which the four pictures get their turn is not part of the
  // check.
  std::multiset<std::string> shots;
  // The pairs begin at the odd places: 1 and 2, 3 and 4, up to 7 and 8. Two pictures whose
  // requests mixed would put a capture where a layout request belongs.
  for (std::size_t i = 1; i < requests.size(); i += 2) {
    EXPECT_EQ(requests[i], kMetrics);
    shots.insert(requests[i + 1]);
  }
  EXPECT_EQ(shots, (std::multiset<std::string>{
                       scaled_shot("1440.0", "900.0", 10), scaled_shot("1440.0", "900.0", 20),
                       scaled_shot("1440.0", "900.0", 30), scaled_shot("1440.0", "900.0", 40)}));
}

// Any other connection that locked the page's viewport (an input's, a stream's) undoes the lock
// as it ends, and the page reports its window's size again.
TEST(ViewKeptPages, AKeptLockThePageNoLongerReportsIsSetAgain) {
  const std::string clear = "Emulation.clearDeviceMetricsOverride {}";
  struct Case {
    const char* name;
    json reported;  // at the second picture's layout request
    std::vector<std::string> second;
  };
  // A page 15 short in width and height still counts as locked, and the clip takes its smaller
  // size. A page of 1280 by 757 or one wider than 1440 does not: the lock is cleared and set
  // again, and a further layout request gives the 1440 by 900 used for the clip.
  const Case cases[] = {
      {"still locked",
       KeptBrowser::viewport(1440, 900),
       {kMetrics, scaled_shot("1440.0", "900.0")}},
      {"locked, with both scrollbars",
       KeptBrowser::viewport(1425, 885),
       {kMetrics, scaled_shot("1425.0", "885.0")}},
      {"the window's size",
       KeptBrowser::viewport(1280, 757),
       {kMetrics, clear, kLock, kMetrics, scaled_shot("1440.0", "900.0")}},
      {"wider than the lock",
       KeptBrowser::viewport(1920, 900),
       {kMetrics, clear, kLock, kMetrics, scaled_shot("1440.0", "900.0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Turn 1 is the first picture's layout request and turn 2 the second's. A turn 3 comes only
    // after the lock was set again, and it reports the locked size.
    KeptBrowser browser(
        [&](int turn) { return turn == 2 ? c.reported : KeptBrowser::viewport(1440, 900); });
    KeptPages kept;
    EXPECT_EQ(wall_pictures(kept, browser.target(), {1, 1}),
              (std::vector<std::string>{"/9j/", "/9j/"}));
    // The first picture's requests are the same in every case, so the table holds just those of
    // the second.
    auto expected = std::vector<std::string>{kLock, kMetrics, scaled_shot("1440.0", "900.0")};
    expected.insert(expected.end(), c.second.begin(), c.second.end());
    EXPECT_EQ(browser.page.requests(), expected);
  }
}

}  // namespace
}  // namespace merxel
