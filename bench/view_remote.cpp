// The remote view against the tools a user would reach for instead, in one run on one headless
// Chromium page (a fixed 1440 × 900 page that keeps moving):
// - `browser_frame` through `merxel serve` at scale 0.45 (quality 45) and 0.62 (quality 60), as
//   the accounts view polls a card, on the page connection the application keeps while the
//   environment is watched;
// - Playwright's `page.screenshot` (playwright-core, connectOverCDP, same quality and clip);
// - a bare "Page.captureScreenshot" on one kept-open DevTools connection, the floor;
// calls of the three alternate so all see the same machine load. Then screencast frames per
// second delivered through the /events socket against a bare DevTools screencast client on the
// same page, 10 s each, while a card of the page stays in view. Needs Chromium on PATH (run it
// under scripts/test-env when root).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "browser/screencast.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "store/sqlite_store.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"
#include "support/view_browser.hpp"
#include "support/view_fixture_pages.hpp"
#include "support/view_pages.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace bench = merxel::bench;
using merxel::bench::Clock;
using merxel::bench::die;
using merxel::bench::ms_since;
using merxel::bench::percentile;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// The data directory of a Merxel installation with one account whose environment is the
// benchmark's browser: the account's profile is the browser's, as the commands take a stored
// port only from the browser that named it in the account's own profile.
std::int64_t prepare_data(const std::filesystem::path& dir, const std::string& site,
                          const merxel::test::ViewBrowser& browser) {
  const auto platform_id = bench::add_bench_platform(dir, site, site + "/bench", site + "/bench");
  return bench::add_bench_account(dir, platform_id, browser.profile(), browser.port());
}

// `merxel serve` on its own data directory, and one keep-alive connection to it.
struct Serve {
  explicit Serve(const std::filesystem::path& dir) : process(dir), connection(process.port()) {}
  std::uint16_t port() const { return process.port(); }
  std::pair<int, std::string> invoke(const std::string& command, const json& args) {
    return connection.invoke(command, args);
  }
  bench::ServeProcess process;
  bench::ServeConnection connection;
};

// One DevTools connection kept open on its own thread, the way a bare client would hold it.
class Floor {
 public:
  explicit Floor(std::uint16_t port) {
    thread_ = std::thread([this] { io_.run(); });
    auto opened = run([this, port]() -> asio::awaitable<std::string> {
      auto cdp = co_await merxel::open_locked_page(port, "");
      if (!cdp) co_return cdp.error().display();
      cdp_.emplace(std::move(*cdp));
      co_return "";
    }());
    if (!opened.empty()) die("floor: " + opened);
  }
  ~Floor() {
    cdp_.reset();
    work_.reset();
    thread_.join();
  }

  double capture(int quality, double scale) {
    return run([this, quality, scale]() -> asio::awaitable<double> {
      json params = {
          {"format", "jpeg"},
          {"quality", quality},
          {"captureBeyondViewport", false},
          {"clip",
           {{"x", 0.0}, {"y", 0.0}, {"width", 1440.0}, {"height", 900.0}, {"scale", scale}}}};
      auto started = Clock::now();
      auto shot = co_await cdp_->call("Page.captureScreenshot", std::move(params));
      if (!shot) die("floor: " + shot.error().display());
      co_return ms_since(started);
    }());
  }

  // Frames a bare screencast client receives (and acknowledges) in `span`.
  int screencast_frames(std::chrono::milliseconds span) {
    return run([this, span]() -> asio::awaitable<int> {
      auto& cdp = *cdp_;
      json start = {{"format", "jpeg"},
                    {"quality", 48},
                    {"maxWidth", 1200},
                    {"maxHeight", 750},
                    {"everyNthFrame", 1}};
      co_await cdp.send_now("Page.startScreencast", std::move(start));
      int frames = 0;
      std::optional<Clock::time_point> first;
      while (!first || Clock::now() - *first < span) {
        auto next = co_await cdp.next_value_for(120ms);
        if (!next) die("bare screencast: " + next.error().display());
        if (!*next || (**next).value("method", "") != "Page.screencastFrame") continue;
        json ack = {{"sessionId", (**next)["params"].value("sessionId", 0)}};
        co_await cdp.send_now("Page.screencastFrameAck", std::move(ack));
        if (!first)
          first = Clock::now();
        else
          ++frames;
      }
      co_await cdp.send_now("Page.stopScreencast", json::object());
      co_return frames;
    }());
  }

 private:
  template <typename T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread thread_;
  std::optional<merxel::Cdp> cdp_;
};

// A card of the accounts view in sight while it lives: one picture of the account every 4 s, on
// a serve connection of its own. An environment nobody watches for 10 s is parked and stops
// drawing, and a bare screencast client of its page would receive next to nothing.
class CardInView {
 public:
  CardInView(std::uint16_t serve_port, std::int64_t account_id)
      : thread_([this, serve_port, account_id] {
          bench::ServeConnection connection(serve_port);
          std::unique_lock lock(mutex_);
          do {
            lock.unlock();
            const json args = {{"accountId", account_id}, {"quality", 45}, {"scale", 0.45}};
            if (connection.invoke("browser_frame", args).first != 200) die("card picture refused");
            lock.lock();
          } while (!stop_.wait_for(lock, std::chrono::seconds(4), [this] { return stopping_; }));
        }) {}
  ~CardInView() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// Frames of `event` that arrive on the serve-mode /events socket in `span`, counted from the
// first one.
int streamed_frames(Serve& serve, std::int64_t account_id, std::chrono::milliseconds span) {
  const std::string prefix = R"({"event":"mx-frame-)" + std::to_string(account_id) + "\"";
  auto body = [&]() -> asio::awaitable<int> {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(
        {asio::ip::make_address("127.0.0.1"), serve.port()}, asio::use_awaitable);
    ws.read_message_max(64u << 20);
    co_await ws.async_handshake("127.0.0.1:" + std::to_string(serve.port()),
                                std::string("/events?token=") + bench::kServeToken,
                                asio::use_awaitable);
    if (serve.invoke("start_stream", {{"accountId", account_id}}).first != 200) {
      die("start_stream refused");
    }
    int frames = 0;
    std::optional<Clock::time_point> first;
    beast::flat_buffer buffer;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!first || Clock::now() - *first < span) {
      timer.expires_after(2s);
      auto got = co_await (ws.async_read(buffer, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) die("no frame for 2 s on /events");
      auto text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (!text.starts_with(prefix)) continue;
      if (!first)
        first = Clock::now();
      else
        ++frames;
    }
    serve.invoke("stop_stream", {{"accountId", account_id}});
    co_return frames;
  };
  return merxel::test::run_co(body(), span + 30s);
}

// Resident memory of `merxel` (KiB) after warm-up and at the end of `span`, while one /events
// receiver that never reads stays connected and the account's stream runs: a stalled tab must
// cost a bounded amount, however long it stalls.
std::pair<long, long> stalled_receiver_memory(Serve& serve, std::int64_t account_id,
                                              std::chrono::milliseconds span) {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), serve.port()});
  ws.handshake("127.0.0.1:" + std::to_string(serve.port()),
               std::string("/events?token=") + bench::kServeToken);
  // From here on nothing is read from `ws`.
  if (serve.invoke("start_stream", {{"accountId", account_id}}).first != 200) {
    die("start_stream refused");
  }
  const auto warm = std::min<std::chrono::milliseconds>(span / 6, 10s);
  std::this_thread::sleep_for(warm);
  const long after_warm_up = bench::rss_kib(serve.process.pid());
  std::this_thread::sleep_for(span - warm);
  const long at_end = bench::rss_kib(serve.process.pid());
  serve.invoke("stop_stream", {{"accountId", account_id}});
  beast::get_lowest_layer(ws).close();
  return {after_warm_up, at_end};
}

}  // namespace

int main(int argc, char** argv) {
  bench::own_descendants(std::chrono::minutes(15), std::chrono::minutes(4));
  const bool small = bench::smoke();
  const int calls = small ? 3 : argc > 1 ? std::max(50, std::atoi(argv[1])) : 60;
  const auto span = std::chrono::milliseconds(small ? 1000 : argc > 2 ? std::atoi(argv[2]) : 10000);

  merxel::test::ViewPages pages(
      std::map<std::string, std::string>{{"/bench", merxel::test::kViewMovingPage}});
  std::optional<merxel::test::ViewBrowser> browser;
  bench::start_view_browser(browser, pages.url("/bench"));
  merxel::test::TempDir data;
  const auto account_id = prepare_data(data.path(), pages.base(), *browser);
  Serve serve(data.path());
  Floor floor(browser->port());
  bench::Child playwright = bench::Child::spawn(
      {"node", std::string(MERXEL_SOURCE_DIR) + "/bench/view_playwright.mjs",
       std::string(MERXEL_SOURCE_DIR) + "/client/ui/node_modules/playwright-core",
       std::to_string(browser->port()), pages.url("/bench")});
  if (playwright.line() != "ready") die("Playwright did not attach");

  struct Setting {
    double scale;
    int quality;
    std::vector<double> command, peer, bare;
  };
  std::vector<Setting> settings = {{0.45, 45, {}, {}, {}}, {0.62, 60, {}, {}, {}}};
  for (auto& s : settings) {
    for (int i = -5; i < calls; ++i) {  // five rounds of warm-up
      auto started = Clock::now();
      auto [status, body] = serve.invoke(
          "browser_frame", {{"accountId", account_id}, {"quality", s.quality}, {"scale", s.scale}});
      const double command = ms_since(started);
      if (status != 200) die("browser_frame: " + body);
      playwright.say(std::to_string(s.quality));
      const double peer = std::atof(playwright.line().c_str());
      const double bare = floor.capture(s.quality, s.scale);
      if (i < 0) continue;
      s.command.push_back(command);
      s.peer.push_back(peer);
      s.bare.push_back(bare);
    }
  }
  playwright.end();

  int streamed = 0, direct = 0;
  {
    const CardInView card(serve.port(), account_id);
    streamed = streamed_frames(serve, account_id, span);
    direct = floor.screencast_frames(span);
  }
  const auto stall_span = std::chrono::milliseconds(small      ? 2000
                                                    : argc > 3 ? std::atoi(argv[3])
                                                               : 60000);
  const auto [warm_kib, end_kib] = stalled_receiver_memory(serve, account_id, stall_span);

  std::printf("remote view on one 1440x900 page, %d calls each, alternated (milliseconds)\n",
              calls);
  for (const auto& s : settings) {
    char label[96];
    std::snprintf(label, sizeof label, "browser_frame via serve, scale %.2f q%d", s.scale,
                  s.quality);
    bench::print_percentiles(label, s.command);
    std::snprintf(label, sizeof label, "Playwright page.screenshot, q%d (1440x900 out)", s.quality);
    bench::print_percentiles(label, s.peer);
    std::snprintf(label, sizeof label, "bare captureScreenshot, scale %.2f q%d", s.scale,
                  s.quality);
    bench::print_percentiles(label, s.bare);
    const double c = percentile(s.command, 0.5);
    std::printf(
        "  ratio at %.2f: browser_frame/Playwright p50 %.2f (goal <= 1.0), "
        "browser_frame/bare p50 %.2f p99 %.2f (goal <= 1.1)\n",
        s.scale, c / percentile(s.peer, 0.5), c / percentile(s.bare, 0.5),
        percentile(s.command, 0.99) / percentile(s.bare, 0.99));
  }
  for (const auto& s : settings) {
    const double c = percentile(s.command, 0.5);
    const double peer = percentile(s.peer, 0.5);
    const std::string what = "browser_frame, scale " + bench::fixed(s.scale);
    bench::bench_row(what + " p50 vs peer", bench::fixed(c, 1) + " ms",
                     "Playwright screenshot " + bench::fixed(peer, 1) + " ms",
                     bench::fixed(c / peer), "<= 1.00", bench::met(c / peer <= 1.0));
    for (const double p : {0.5, 0.99}) {
      const double command = percentile(s.command, p), bare = percentile(s.bare, p);
      const std::string at = p == 0.5 ? " p50" : " p99";
      bench::bench_row(what + at + " vs floor", bench::fixed(command, 1) + " ms",
                       "bare capture" + at + " " + bench::fixed(bare, 1) + " ms",
                       bench::fixed(command / bare), "<= 1.10", bench::met(command / bare <= 1.1));
    }
  }
  const double seconds = std::chrono::duration<double>(span).count();
  std::printf("screencast over %.0f s (frames per second)\n", seconds);
  std::printf("  %-46s %7.1f\n", "frames through /events (start_stream)", streamed / seconds);
  std::printf("  %-46s %7.1f\n", "bare DevTools screencast client", direct / seconds);
  const double stream_ratio = direct > 0 ? static_cast<double>(streamed) / direct : 0.0;
  std::printf("  ratio streamed/bare %.2f (goal >= 0.9)\n", stream_ratio);
  bench::bench_row("screencast frames through /events",
                   bench::fixed(streamed / seconds, 1) + " fps",
                   "bare screencast " + bench::fixed(direct / seconds, 1) + " fps",
                   bench::fixed(stream_ratio), ">= 0.90", bench::met(stream_ratio >= 0.9));
  const double memory_ratio = warm_kib > 0 ? static_cast<double>(end_kib) / warm_kib : 0.0;
  std::printf("memory of merxel with one stalled /events receiver, stream running %.0f s\n",
              std::chrono::duration<double>(stall_span).count());
  std::printf("  after warm-up %ld KiB, at the end %ld KiB, ratio %.2f (goal <= 1.10)\n", warm_kib,
              end_kib, memory_ratio);
  bench::bench_row("merxel memory, stalled /events receiver", std::to_string(end_kib) + " KiB",
                   "after warm-up " + std::to_string(warm_kib) + " KiB", bench::fixed(memory_ratio),
                   "<= 1.10", bench::met(warm_kib > 0 && memory_ratio <= 1.1));
  return 0;
}
