// The remote view against a real headless Chromium: the probe script evaluated in fixture
// pages aimed at its rules, pictures of the page, and input that changes the page.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "browser/devtools_http.hpp"
#include "browser/input.hpp"
#include "browser/parking.hpp"
#include "browser/probe.hpp"
#include "browser/screencast.hpp"
#include "browser/snapshot.hpp"
#include "cdp/cdp.hpp"
#include "common/json.hpp"
#include "common/pause.hpp"
#include "platform/platform.hpp"
#include "support/cdp_run.hpp"
#include "support/view_browser.hpp"
#include "support/view_fixture_pages.hpp"
#include "support/view_jpeg.hpp"
#include "support/view_pages.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using test::run_co;
using Strings = std::vector<std::string>;

std::string page(const std::string& head, const std::string& body) {
  return "<!doctype html><html><head><meta charset='utf-8'>" + head + "</head><body>" + body +
         "</body></html>";
}

std::string divs(const std::string& cls, const Strings& texts) {
  std::string out;
  for (const auto& t : texts) out += "<div class='" + cls + "'>" + t + "</div>";
  return out;
}

// Body lines 1 to 19 each match the shop pattern once and hold a skip word; the 20th is a
// name; the 21st would be one too but lies beyond the matches examined.
std::string capped_body() {
  const Strings skip = {"为您", "提供", "支持", "帮助", "或", "的", "可", "请"};
  std::string body;
  for (int i = 0; i < 19; ++i) {
    body += "<p>" + skip[i % skip.size()] + "第" + std::to_string(i) + "号店</p>";
  }
  return body + "<p>最后一家小店</p><p>多出一家小店</p>";
}

// The page fills in its shop name only after the probe has looked once.
const char* kLatePage = R"(<!doctype html><html><head><meta charset='utf-8'>
<title>晨光文具 - 工作台</title></head><body><div id='late'></div><script>
const real = Object.getOwnPropertyDescriptor(Document.prototype, 'title');
Object.defineProperty(document, 'title', {configurable: true, get() {
  setTimeout(() => { const d = document.getElementById('late');
                     d.className = 'shopName'; d.textContent = '晚到旗舰店'; }, 0);
  return real.get.call(this);
}});
</script></body></html>)";

class ViewChromium : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages = new test::ViewPages({{"/start", page("<title>start</title>", "")}});
    browser = new test::ViewBrowser(pages->url("/start"));
  }
  static void TearDownTestSuite() {
    delete browser;
    delete pages;
  }
  static std::string host() { return host_of_url(pages->base()); }

  // Shows the page at `path` (served with `html`) in the browser.
  static void show(const std::string& path, const std::string& html) {
    pages->set(path, html);
    browser->navigate(pages->url(path));
  }

  static inline test::ViewPages* pages = nullptr;
  static inline test::ViewBrowser* browser = nullptr;
};

TEST_F(ViewChromium, ProbeScriptFollowsItsRulesInARealPage) {
  struct Case {
    const char* name;
    std::string html;
    Strings candidates;
    bool has_shop_word;
  };
  const Case cases[] = {
      {"field, then title, then body and meta; class names match case-sensitively",
       page("<title>云朵旗舰店 - 抖店后台</title>"
            "<meta name='og:site_name' content='名字属性'>"
            "<meta property='og:site_name' content='晨曦数码'>"
            "<meta name='application-name' content='商家后台'>",
            "<div class='header-shopName-text'>星光小铺</div><div class='shopname'>小写类名店</div>"
            "<p>欢迎光临海风专卖店</p>"),
       {"星光小铺", "云朵旗舰店", "欢迎光临海风专卖店", "小写类名店", "晨曦数码"},
       true},
      {"title pieces; equal scores by length, then by recording order",
       page("<title>星河数码旗舰店 - 抖店后台|：云端小铺_店名:晨光文具·夜航船—x–文具专卖</title>",
            ""),
       {"星河数码旗舰店", "店名:晨光文具", "云端小铺", "文具专卖", "夜航船"},
       true},
      {"weak words and button phrases are no names, 店 or not",
       page("<title></title>",
            divs("shopName", {"去开店", "立即开通店铺", "申请开店", "我要开店", "闭店关店",
                              "店铺管理", "体验分", "保证金店铺", "源头货源店", "服务市场好店",
                              "店铺", "个人店", "青禾小店"})),
       {"青禾小店"},
       true},
      {"a name and the same name longer or shorter: the better ranked stays",
       page("<title>海风数码店铺 - 山川文具</title><meta property='og:site_name' "
            "content='河马书屋'>",
            "<div class='shop_name'>山川文具店</div><div class='shop-name'>海风数码店</div>"),
       {"海风数码店", "山川文具店", "河马书屋"},
       true},
      {"length bounds, one leading separator, white space",
       page("<title></title>",
            divs("userName", {"店", "云铺", std::string(32, 'x'), std::string(33, 'y'),
                              "— 北辰小店", "--双横店", "-"}) +
                "<div class='userName' style='white-space:pre'>  星  光\n\t杂货 </div>"),
       {"北辰小店", "-双横店", "云铺", std::string(32, 'x'), "星 光 杂货"},
       true},
      {"body: skip words, and only the first 20 matches",
       page("<title></title>", capped_body()),
       {"最后一家小店"},
       true},
      {"a shop word beyond the first six still counts",
       page("<title></title>", divs("accountName", {"春风文具城", "夏雨数码城", "秋月茶叶行",
                                                    "冬雪服饰", "东方书局", "西山果园", "云旗舰"})),
       {"春风文具城", "夏雨数码城", "秋月茶叶行", "冬雪服饰", "东方书局", "西山果园"},
       true},
      {"no shop word",
       page("<title>晨光文具 - 工作台</title>", "<p>欢迎</p>"),
       {"晨光文具"},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = "/probe/" + std::to_string(n++);
    show(path, c.html);
    json value = browser->evaluate(std::string(probe_expression()));
    ASSERT_TRUE(value.is_string()) << c.name << ": " << value;
    auto report = parse_json(value.get<std::string>());
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ((*report)["candidates"].get<Strings>(), c.candidates) << c.name;
    EXPECT_EQ((*report)["hasShopWord"], c.has_shop_word) << c.name;
    EXPECT_EQ((*report)["url"], pages->url(path)) << c.name;
  }
}

TEST_F(ViewChromium, ProbeIdentityAnswersThePagesCandidates) {
  show("/probe/identity",
       page("<title>云朵旗舰店 - 抖店后台</title>", "<span class='shopName'>星光小铺</span>"));
  auto r = run_co(probe_identity(host(), browser->port()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(dump_json(to_json(*r)),
            R"({"title":"云朵旗舰店 - 抖店后台","url":")" + pages->url("/probe/identity") +
                R"(","candidates":["星光小铺","云朵旗舰店"],"source":"dom"})");
}

TEST_F(ViewChromium, ProbeLooksAgainWhenTheFirstReportHasNoShopWord) {
  show("/probe/late", kLatePage);
  auto r = run_co(probe_identity(host(), browser->port()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->candidates, (Strings{"晚到旗舰店", "晨光文具"}));
}

TEST_F(ViewChromium, SnapshotsAreJpegsOfTheLockedViewportAtTheirScale) {
  // No scroll bar: the clip is the layout viewport, which a scroll bar narrows.
  show("/still", page("<title>still</title><style>body{margin:0}</style>",
                      "<div style='height:100vh;background:linear-gradient(90deg,#fff,#c33)'>"
                      "静止的页面</div>"));
  struct Case {
    double scale;
    int width, height;
  };
  for (const auto& c : {Case{1.0, 1440, 900}, Case{0.45, 648, 405}, Case{0.62, 893, 558}}) {
    auto shot = run_co(snapshot(browser->port(), host(), kDefaultJpegQuality, c.scale));
    ASSERT_TRUE(shot) << shot.error().display();
    auto size = test::jpeg_size(*shot);
    ASSERT_TRUE(size) << c.scale;
    EXPECT_NEAR(size->first, c.width, 1) << c.scale;
    EXPECT_NEAR(size->second, c.height, 1) << c.scale;
  }
  auto coarse = run_co(snapshot(browser->port(), host(), 5, 1.0));
  auto fine = run_co(snapshot(browser->port(), host(), 100, 1.0));
  ASSERT_TRUE(coarse && fine);
  EXPECT_LT(coarse->size() * 2, fine->size()) << "the quality did not reach the encoder";
}

TEST_F(ViewChromium, AStreamedPageKeepsItsWindowsLayoutWhenAnotherConnectionsLockEnds) {
  show("/layout", page("<title>layout</title><style>body{margin:0;overflow:hidden}</style>",
                       "<div style='height:100vh;background:linear-gradient(90deg,#fff,#36c)'>"
                       "按窗口排版</div>"));
  const auto port = browser->port();
  std::optional<std::pair<int, int>> last;
  auto stream = [&]() -> asio::awaitable<Status> {
    co_return co_await screencast(
        port, host(),
        {.quality = 50, .max_width = 4096, .max_height = 4096, .width = 1000, .height = 640},
        [&](std::string_view frame) { last = test::jpeg_size(frame); });
  };
  // What the page shows without a lock of its own: [innerWidth, innerHeight, outerWidth].
  auto layout = [&]() -> asio::awaitable<json> {
    auto cdp = co_await open_page(port, host());
    if (!cdp) co_return json(cdp.error().display());
    json ask = {{"expression", "[innerWidth, innerHeight, outerWidth]"}, {"returnByValue", true}};
    auto r = co_await cdp->call("Runtime.evaluate", std::move(ask));
    if (!r) co_return json(r.error().display());
    co_return r->value(json::json_pointer("/result/value"), json());
  };
  // Until the page shows `shown` and the last frame is `frame`.
  auto settled = [&](std::pair<int, int> frame, json shown) -> asio::awaitable<std::string> {
    json seen;
    for (int i = 0; i < 100; ++i) {
      seen = co_await layout();
      if (last == frame && seen == shown) co_return std::string();
      co_await pause_for(std::chrono::milliseconds(50));
    }
    co_return "frame " +
        (last ? std::to_string(last->first) + "x" + std::to_string(last->second)
              : std::string("none")) +
        ", page " + seen.dump();
  };
  // Kept out of the coroutines' frames, where GCC cannot hold an initializer list's array.
  const json streamed_layout = json::array({1000, 640, 1000});
  const json locked_layout = json::array({1440, 900, 1000});
  auto scenario = [&]() -> asio::awaitable<std::string> {
    if (auto s = co_await settled({1000, 640}, streamed_layout); !s.empty()) {
      co_return "before: " + s;
    }
    {
      // As the cards' kept picture connection holds its lock, then goes. The stream's frames
      // are the window's all along.
      auto locked = co_await open_locked_page(port, host());
      if (!locked) co_return locked.error().display();
      if (auto s = co_await settled({1000, 640}, locked_layout); !s.empty()) {
        co_return "locked: " + s;
      }
    }
    if (auto s = co_await settled({1000, 640}, streamed_layout); !s.empty()) {
      co_return "after: " + s;
    }
    co_return std::string();
  };
  auto ran = run_co(asio::awaitable<std::variant<Status, std::string>>(stream() || scenario()));
  ASSERT_EQ(ran.index(), 1u) << "the stream ended: " << std::get<0>(ran).error().display();
  EXPECT_EQ(std::get<1>(ran), "");
}

TEST_F(ViewChromium, ClicksKeysTextAndScrollingChangeThePage) {
  show("/input", test::kViewInputPage);
  const auto port = browser->port();
  auto ok = [](const Status& s) { return s ? std::string("ok") : s.error().display(); };

  EXPECT_EQ(ok(run_co(click(port, host(), 150, 250))), "ok");
  EXPECT_EQ(ok(run_co(click(port, host(), 50, 50))), "ok");
  EXPECT_EQ(browser->evaluate("JSON.stringify(state.clicks)"), "[[150,250]]");

  EXPECT_EQ(ok(run_co(click(port, host(), 200, 415))), "ok");
  EXPECT_EQ(ok(run_co(insert_text(port, host(), "你好 world"))), "ok");
  EXPECT_EQ(ok(run_co(insert_text(port, host(), ""))), "ok");
  EXPECT_EQ(browser->evaluate("document.getElementById('field').value"), "你好 world");
  for (const char* key : {"Enter", "Tab", "ArrowDown", "Escape"}) {
    EXPECT_EQ(ok(run_co(press_key(port, host(), key))), "ok") << key;
  }
  EXPECT_EQ(browser->evaluate("JSON.stringify([state.keys, state.enters])"),
            R"([["Enter","Tab","ArrowDown","Escape"],1])");

  // ArrowDown scrolled the page smoothly; a fresh load starts the scrolling at the top.
  show("/input", test::kViewInputPage);
  EXPECT_EQ(ok(run_co(scroll(port, host(), 600))), "ok");
  EXPECT_EQ(browser->evaluate("scrollY"), 600);
  EXPECT_EQ(ok(run_co(scroll(port, host(), -240.5))), "ok");
  EXPECT_EQ(ok(run_co(scroll(port, host(), 0))), "ok");
  EXPECT_NEAR(browser->evaluate("scrollY").get<double>(), 359.5, 1.0);
}

// A page that counts the clicks on three buttons: one in a same-origin frame, one in a frame of
// another site (its own process), and one of its own under a window listener that lets no
// other listener see a press.
std::string framed_page(std::uint16_t port) {
  const std::string button =
      "<button style='position:fixed;inset:0' onclick='window.clicks++'>点我</button>"
      "<script>window.clicks = 0</script>";
  return page(
      "<style>body{margin:0} iframe{position:absolute;top:0;width:400px;height:300px;"
      "border:0} #guarded{position:absolute;left:100px;top:500px;width:200px;"
      "height:100px}</style>",
      "<iframe id='same' style='left:0' srcdoc=\"" + button +
          "\"></iframe>"
          "<iframe id='cross' style='left:500px' src='http://localhost:" +
          std::to_string(port) +
          "/cross'></iframe>"
          "<button id='guarded' onclick='window.clicks++'>点我</button><script>"
          "window.clicks = 0;"
          "for (const t of ['pointerdown', 'mousedown']) addEventListener(t,"
          " (e) => e.stopImmediatePropagation(), true);</script>");
}

// The clicks the frame of `url_part` counted, read in its own DevTools target.
asio::awaitable<json> frame_clicks_in(std::uint16_t port, std::string url_part) {
  auto list = co_await devtools_get(port, "/json/list", std::chrono::seconds(2));
  if (!list) co_return json("no list");
  const std::string none;
  for (const auto& t : json::parse(*list)) {
    if (t.value("type", none) != "iframe" ||
        t.value("url", none).find(url_part) == std::string::npos) {
      continue;
    }
    auto cdp = co_await Cdp::connect(t.value("webSocketDebuggerUrl", none));
    if (!cdp) co_return json(cdp.error().display());
    json params = {{"expression", "window.clicks"}, {"returnByValue", true}};
    auto r = co_await cdp->call("Runtime.evaluate", std::move(params));
    if (!r) co_return json(r.error().display());
    co_return r->value("result", json::object()).value("value", json());
  }
  co_return json("no frame of " + url_part);
}

// One click gives one click, wherever it lands, and answers success: a press in a frame, or
// under a window listener that hides it from the others, is never sent again.
TEST_F(ViewChromium, OneClickLandsOnceInFramesAndUnderGuardedWindows) {
  pages->set("/cross", page("",
                            "<button style='position:fixed;inset:0' "
                            "onclick='window.clicks++'>点我</button><script>window.clicks = 0"
                            "</script>"));
  const auto port = browser->port();
  struct Case {
    const char* name;
    double x, y;
    std::vector<int> counts;  // same-origin frame, cross-origin frame, guarded button
  };
  const Case cases[] = {{"same-origin frame", 200, 150, {1, 0, 0}},
                        {"cross-origin frame", 700, 150, {0, 1, 0}},
                        {"guarded window", 200, 550, {0, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh page each time: one that has had a click is clicked once without looking.
    show("/framed", framed_page(pages->port()));
    auto done = run_co(click(port, host(), c.x, c.y));
    EXPECT_TRUE(done) << done.error().display();
    const json counts = {browser->evaluate("document.getElementById('same').contentWindow.clicks"),
                         run_co(frame_clicks_in(port, "localhost")),
                         browser->evaluate("window.clicks")};
    EXPECT_EQ(counts, json(c.counts));
  }
}

// A parked page stops drawing but lives on: hidden to itself, no animation frames, its timers
// at their own period; un-parked it draws again. Only this profile's browser is parked.
TEST_F(ViewChromium, AParkedPageStopsDrawingAndKeepsItsTimers) {
  show("/alive", page("",
                      "<script>window.frames_drawn = 0; window.ticks = [];"
                      "(function draw() { frames_drawn++; requestAnimationFrame(draw); })();"
                      "let last = performance.now(); setInterval(() => {"
                      " const now = performance.now(); ticks.push(now - last); last = now;"
                      "}, 100);</script>"));
  const auto until = [&](const std::string& condition) {
    for (int i = 0; i < 200; ++i) {
      if (browser->evaluate(condition) == json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  auto parked = run_co(set_parked(browser->profile(), browser->port(), true));
  ASSERT_TRUE(parked) << parked.error().display();
  ASSERT_TRUE(until("document.visibilityState === 'hidden'"));
  // Drawing has stopped once two timer ticks pass without a frame; then ten more ticks, each
  // near its 100 ms (a throttled timer would fire once a second).
  browser->evaluate("window.mark = () => { window.seen = [frames_drawn, ticks.length]; }; mark()");
  ASSERT_TRUE(until("ticks.length >= seen[1] + 2"));
  browser->evaluate("mark()");
  ASSERT_TRUE(until("ticks.length >= seen[1] + 10"));
  EXPECT_EQ(browser->evaluate("frames_drawn - seen[0]"), json(0));
  EXPECT_EQ(browser->evaluate("ticks.slice(seen[1]).every(t => t < 400)"), json(true))
      << browser->evaluate("ticks.slice(seen[1])").dump();

  auto shown = run_co(set_parked(browser->profile(), browser->port(), false));
  ASSERT_TRUE(shown) << shown.error().display();
  ASSERT_TRUE(until("document.visibilityState === 'visible'"));
  browser->evaluate("mark()");
  EXPECT_TRUE(until("frames_drawn > seen[0] + 5"));

  test::TempDir other;
  EXPECT_FALSE(run_co(set_parked(other.path().string(), browser->port(), true)));
}

}  // namespace
}  // namespace merxel
