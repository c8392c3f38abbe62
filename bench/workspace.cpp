// The workspace against a bare DevTools client on the same headless Chromium page, in one run:
// the bare client is `Input.dispatchKeyEvent` and `Page.startScreencast` on one page connection,
// nothing else; the workspace is `browser_input` and `start_stream` (at the workspace's own
// settings) through `merxel serve`, frames read off its /events socket as the page reads them.
// - key to frame: a key into the focused field until the first frame after it, in alternating
//   blocks, p50 and p99;
// - a still page: frames per second with nothing changing, and the CPU of the application and
//   the browser against the bare client's browser over the same span;
// - key to paint: the real page in Chromium through serve mode, from the workspace's keydown to
//   the paint of the frame after it, against the bare client's key to frame;
// - a page that keeps changing: frames per second, and the bytes of each frame and per second.
// Needs Chromium on PATH (run it under scripts/test-env when root).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "support/temp_dir.hpp"
#include "support/view_browser.hpp"
#include "support/view_fixture_pages.hpp"
#include "support/view_pages.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bench = merxel::bench;
using merxel::bench::Clock;
using merxel::bench::die;
using merxel::bench::ms_since;
using merxel::bench::percentile;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The workspace's stream settings (client/ui's WORKSPACE_STREAM).
constexpr int kQuality = 80;
constexpr int kMaxSize = 4096;
// A page is still once no frame came for this long.
constexpr auto kQuiet = 300ms;
constexpr auto kFrameBound = 5s;

// A field that has the focus and nothing that moves but its caret, which draws nothing.
constexpr const char* kDeskPage = R"(<!doctype html><html><head><meta charset='utf-8'>
<title>工作台</title><style>body{margin:0;background:#fafafa}
#f{position:absolute;left:40px;top:40px;width:900px;font:32px sans-serif;caret-color:transparent}</style></head>
<body><input id='f' autofocus></body></html>)";

struct Arrival {
  Clock::time_point at;
  std::size_t bytes = 0;  // of the JPEG, decoded from its Base64
};

// Frames as they arrive: both clients record into one of these, and the measuring thread waits
// on it.
class Arrivals {
 public:
  void add(std::size_t base64_bytes) {
    std::lock_guard lock(mutex_);
    list_.push_back({Clock::now(), base64_bytes / 4 * 3});
    arrived_.notify_all();
  }
  // The first frame at or after `after`, within the bound.
  std::optional<Clock::time_point> first_after(Clock::time_point after,
                                               std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    std::optional<Clock::time_point> found;
    arrived_.wait_for(lock, within, [&] {
      for (auto it = list_.rbegin(); it != list_.rend() && it->at >= after; ++it) found = it->at;
      return found.has_value();
    });
    return found;
  }
  // Waits until no frame has come for `quiet`, within a bound.
  void until_quiet(std::chrono::milliseconds quiet) {
    const auto deadline = Clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (list_.empty() || Clock::now() - list_.back().at >= quiet) return;
      }
      if (Clock::now() > deadline) die("the page never went still");
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<Arrival> between(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::vector<Arrival> out;
    for (const auto& a : list_) {
      if (a.at >= from && a.at < to) out.push_back(a);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Arrival> list_;
};

// A thread of its own running one io_context, for a client that must keep reading.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  template <typename T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread thread_;
};

// The /events socket of serve mode, read continuously; the account's frames go to `arrivals`.
class EventsReader {
 public:
  EventsReader(std::uint16_t port, std::int64_t account_id, Arrivals& arrivals)
      : prefix_(R"({"event":"mx-frame-)" + std::to_string(account_id) + "\""), arrivals_(arrivals) {
    ws_.emplace(loop_.io());
    auto& lowest = beast::get_lowest_layer(*ws_);
    lowest.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_->read_message_max(64u << 20);
    ws_->handshake("127.0.0.1:" + std::to_string(port),
                   std::string("/events?token=") + bench::kServeToken);
    read();
  }
  ~EventsReader() {
    asio::post(loop_.io(), [this] { beast::get_lowest_layer(*ws_).close(); });
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, 5s, [this] { return done_; });
  }

 private:
  void read() {
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(mutex_);
        done_ = true;
        ended_.notify_all();
        return;
      }
      auto text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (text.starts_with(prefix_)) arrivals_.add(text.size() - prefix_.size() - 14);
      read();
    });
  }

  Loop loop_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::string prefix_;
  Arrivals& arrivals_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

// The bare client: one page connection that dispatches keys and reads its own screencast.
class Bare {
 public:
  Bare(std::uint16_t port, Arrivals& arrivals) : arrivals_(arrivals) {
    auto opened = loop_.run([this, port]() -> asio::awaitable<std::string> {
      auto cdp = co_await merxel::open_locked_page(port, "");
      if (!cdp) co_return cdp.error().display();
      cdp_.emplace(std::move(*cdp));
      co_return "";
    }());
    if (!opened.empty()) die("bare client: " + opened);
  }
  ~Bare() {
    if (streaming_) stop();
    loop_.run([this]() -> asio::awaitable<int> {
      cdp_.reset();
      co_return 0;
    }());
  }

  void start() {
    streaming_ = true;
    reading_ = true;
    loop_.run([this]() -> asio::awaitable<int> {
      json start = {{"format", "jpeg"},
                    {"quality", kQuality},
                    {"maxWidth", kMaxSize},
                    {"maxHeight", kMaxSize},
                    {"everyNthFrame", 1}};
      co_await cdp_->send_now("Page.startScreencast", std::move(start));
      co_return 0;
    }());
    asio::co_spawn(loop_.io(), read_frames(), asio::detached);
  }

  void stop() {
    streaming_ = false;
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, 5s, [this] { return !reading_; });
  }

  // keyDown and keyUp of one key, sent while the screencast is read; then the frames tell.
  void press(const std::string& key) {
    const bool types = key.size() == 1;
    const int vk = types ? std::toupper(key[0]) : 8;
    json down = {
        {"type", types ? "keyDown" : "rawKeyDown"}, {"key", key}, {"windowsVirtualKeyCode", vk}};
    if (types) down["text"] = key;
    json up = {{"type", "keyUp"}, {"key", key}, {"windowsVirtualKeyCode", vk}};
    send("Input.dispatchKeyEvent", std::move(down));
    send("Input.dispatchKeyEvent", std::move(up));
  }

  void reload() { send("Page.reload", json::object()); }

 private:
  // One reader of the connection: the key requests go out from here too, so their answers are
  // read as they come among the frames.
  asio::awaitable<void> read_frames() {
    while (streaming_) {
      while (!pending_.empty()) {
        auto [method, params] = std::move(pending_.front());
        pending_.erase(pending_.begin());
        co_await cdp_->send_now(std::move(method), std::move(params));
      }
      auto next = co_await cdp_->next_value_for(5ms);
      if (!next) die("bare screencast: " + next.error().display());
      if (!*next || (**next).value("method", "") != "Page.screencastFrame") continue;
      const auto& params = (**next)["params"];
      json ack = {{"sessionId", params.value("sessionId", 0)}};
      co_await cdp_->send_now("Page.screencastFrameAck", std::move(ack));
      arrivals_.add(params.value("data", std::string()).size());
    }
    co_await cdp_->send_now("Page.stopScreencast", json::object());
    std::lock_guard lock(mutex_);
    reading_ = false;
    ended_.notify_all();
  }

  Loop loop_;
  Arrivals& arrivals_;
  std::optional<merxel::Cdp> cdp_;
  void send(std::string method, json params) {
    asio::post(loop_.io(),
               [this, method = std::move(method), params = std::move(params)]() mutable {
                 pending_.emplace_back(std::move(method), std::move(params));
               });
  }

  std::vector<std::pair<std::string, json>> pending_;  // touched on the loop only
  std::atomic<bool> streaming_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool reading_ = false;
};

// CPU ticks of the processes whose command line names `needle`, and of `pid` itself.
long cpu_ticks(const std::string& needle, pid_t pid) {
  long ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    if (std::stoi(name) != pid && command.find(needle) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    ticks += utime + stime;
  }
  return ticks;
}

double core_share(long ticks, std::chrono::milliseconds span) {
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
         std::chrono::duration<double>(span).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::own_descendants(std::chrono::minutes(10), std::chrono::minutes(3));
  const bool small = bench::smoke();
  const int keys = small ? 4 : argc > 1 ? std::max(20, std::atoi(argv[1])) : 90;
  // Below the application's watch window: an environment nobody has looked at for 10 s is
  // parked and stops drawing, so each key of the bare client comes after a look.
  const auto span = std::chrono::milliseconds(small ? 1000 : argc > 2 ? std::atoi(argv[2]) : 6000);
  constexpr int kBlocks = 3;

  merxel::test::ViewPages pages(std::map<std::string, std::string>{{"/desk", kDeskPage}});
  std::optional<merxel::test::ViewBrowser> browser;
  bench::start_view_browser(browser, pages.url("/desk"));
  merxel::test::TempDir data;
  const auto platform_id =
      bench::add_bench_platform(data.path(), pages.base(), pages.url("/login"), pages.url("/desk"));
  const auto account_id =
      bench::add_bench_account(data.path(), platform_id, browser->profile(), browser->port());
  // The page signs in with the local identity service, as `./run` starts it.
  const auto outbox = data.path() / "outbox.jsonl";
  bench::Child identity = bench::Child::spawn(
      {MERXEL_IDENTITY_BIN, "--listen", "127.0.0.1:0", "--outbox", outbox.string()});
  const std::string identity_line = identity.line();
  if (!identity_line.starts_with("IDENTITY_URL=")) die("identity service: " + identity_line);
  bench::ServeProcess serve(data.path(), {"MX_PLATFORM_BASE_URL=" + identity_line.substr(13)});
  bench::ServeConnection commands(serve.port());
  commands.ok("finish_login", {{"accountId", account_id},
                               {"shopName", "基准小店"},
                               {"platformShopId", nullptr},
                               {"externalUserId", nullptr},
                               {"loginHint", nullptr}});
  Arrivals workspace_frames, bare_frames;
  EventsReader events(serve.port(), account_id, workspace_frames);
  Bare bare(browser->port(), bare_frames);
  // Someone looks at the page: an input without events shows a parked page again, as a
  // card's picture no longer does, and keeps it drawing for the next watch window.
  auto look = [&] {
    commands.ok("browser_input", {{"accountId", account_id}, {"events", json::array()}});
  };
  const json stream = {{"accountId", account_id},
                       {"quality", kQuality},
                       {"maxWidth", kMaxSize},
                       {"maxHeight", kMaxSize}};

  // Key to frame, in alternating blocks; each key waits for a still page, after a look on both
  // sides so that the environment stays shown.
  std::vector<double> workspace_keys, bare_keys;
  for (int block = 0; block < kBlocks; ++block) {
    commands.ok("start_stream", stream);
    for (int i = -2; i < keys / kBlocks; ++i) {
      look();
      workspace_frames.until_quiet(kQuiet);
      const std::string key = i % 2 == 0 ? "a" : "Backspace";
      json down = {{"type", "keyDown"}, {"key", key}, {"code", key == "a" ? "KeyA" : key}};
      if (key == "a") down["text"] = "a";
      json up = {{"type", "keyUp"}, {"key", key}, {"code", key == "a" ? "KeyA" : key}};
      const json events_of_key = json::array({down, up});
      const auto sent = Clock::now();
      commands.ok("browser_input", {{"accountId", account_id}, {"events", events_of_key}});
      auto frame = workspace_frames.first_after(sent, kFrameBound);
      if (!frame)
        die("no frame after a key through browser_input, block " + std::to_string(block) + " key " +
            std::to_string(i));
      if (i >= 0)
        workspace_keys.push_back(std::chrono::duration<double, std::milli>(*frame - sent).count());
    }
    commands.ok("stop_stream", {{"accountId", account_id}});

    bare.start();
    for (int i = -2; i < keys / kBlocks; ++i) {
      look();
      bare_frames.until_quiet(kQuiet);
      const auto sent = Clock::now();
      bare.press(i % 2 == 0 ? "a" : "Backspace");
      auto frame = bare_frames.first_after(sent, kFrameBound);
      if (!frame)
        die("no frame after a key on the bare client, block " + std::to_string(block) + " key " +
            std::to_string(i) + ", field " +
            browser
                ->evaluate("JSON.stringify([document.getElementById('f').value, "
                           "document.activeElement.id, innerWidth])")
                .dump());
      if (i >= 0)
        bare_keys.push_back(std::chrono::duration<double, std::milli>(*frame - sent).count());
    }
    bare.stop();
  }

  // Key to paint in the real page, which streams while it shows the workspace.
  std::vector<double> page_keys;
  {
    const auto page_from = Clock::now();
    bench::Child page = bench::Child::spawn(
        {"node", std::string(MERXEL_SOURCE_DIR) + "/bench/workspace_page_playwright.mjs",
         std::string(MERXEL_SOURCE_DIR) + "/client/ui/node_modules/playwright-core",
         "/usr/bin/chromium",
         "http://127.0.0.1:" + std::to_string(serve.port()) + "/#token=" + bench::kServeToken,
         outbox.string(), "基准小店", std::to_string(account_id), std::to_string(keys / kBlocks),
         "200", "60"});
    // A page that misses a key says so on its standard error and times none: the row tells.
    if (page.line() == "ready") {
      std::istringstream times(page.line());
      for (double ms; times >> ms;) page_keys.push_back(ms);
    }
    page.end();
    // A page that timed no key: whether the key reached the shop (keys alternate between "a"
    // and Backspace, so the field ends empty after a Backspace that landed) and whether the
    // stream kept sending to the events socket meanwhile tell a lost key from a lost frame.
    if (page_keys.empty()) {
      const auto sent = workspace_frames.between(page_from, Clock::now());
      std::printf("  the page's field then: %s; %zu frames reached serve's events meanwhile\n",
                  browser->evaluate("document.getElementById('f').value").dump().c_str(),
                  sent.size());
    }
  }
  commands.ok("stop_stream", {{"accountId", account_id}});
  identity.end();

  // A still page: frames and CPU over the span, the workspace's stream then the bare client's.
  // A click beside the field takes its focus, whose caret would blink.
  commands.ok("browser_input",
              {{"accountId", account_id},
               {"events", json::array({{{"type", "mousePressed"}, {"x", 1200}, {"y", 800}},
                                       {{"type", "mouseReleased"}, {"x", 1200}, {"y", 800}}})}});
  const std::string profile = browser->profile();
  auto still = [&](auto start, auto stop, Arrivals& arrivals, pid_t also) {
    start();
    arrivals.until_quiet(kQuiet);
    const long before = cpu_ticks(profile, also);
    const auto from = Clock::now();
    std::this_thread::sleep_for(span);
    const auto to = Clock::now();
    const long after = cpu_ticks(profile, also);
    stop();
    return std::pair(arrivals.between(from, to).size(), after - before);
  };
  const auto [still_workspace_frames, still_workspace_ticks] =
      still([&] { commands.ok("start_stream", stream); },
            [&] {
              commands.ok("stop_stream", {{"accountId", account_id}});
            },
            workspace_frames, serve.pid());
  const auto [still_bare_frames, still_bare_ticks] = still(
      [&] {
        look();
        bare.start();
      },
      [&] { bare.stop(); }, bare_frames, getpid());

  // A page that keeps changing.
  pages.set("/desk", merxel::test::kViewMovingPage);
  look();
  bare.start();
  const auto reloaded = Clock::now();
  bare.reload();
  if (!bare_frames.first_after(reloaded, kFrameBound)) die("no frame of the changing page");
  bare.stop();
  commands.ok("start_stream", stream);
  std::this_thread::sleep_for(1s);
  auto from = Clock::now();
  std::this_thread::sleep_for(span);
  const auto moving_workspace = workspace_frames.between(from, Clock::now());
  commands.ok("stop_stream", {{"accountId", account_id}});
  look();
  bare.start();
  std::this_thread::sleep_for(1s);
  from = Clock::now();
  std::this_thread::sleep_for(span);
  const auto moving_bare = bare_frames.between(from, Clock::now());
  bare.stop();

  const double seconds = std::chrono::duration<double>(span).count();
  std::printf("workspace against a bare DevTools client on one page\n");
  std::printf("key to the first frame after it (ms), %zu keys each, %d alternating blocks\n",
              workspace_keys.size(), kBlocks);
  bench::print_percentiles("browser_input + stream via serve", workspace_keys);
  bench::print_percentiles("bare dispatchKeyEvent + screencast", bare_keys);
  for (const double p : {0.5, 0.99}) {
    const double w = percentile(workspace_keys, p), b = percentile(bare_keys, p);
    const std::string at = p == 0.5 ? " p50" : " p99";
    bench::bench_row("key to frame" + at, bench::fixed(w, 1) + " ms",
                     "bare client" + at + " " + bench::fixed(b, 1) + " ms", bench::fixed(w / b),
                     "<= 1.10", bench::met(w / b <= 1.1));
  }

  const double bare_p50 = percentile(bare_keys, 0.5);
  if (page_keys.empty()) {
    std::printf("  keydown to paint in the page: not measured, the page timed no key\n");
    bench::bench_row("key to paint in the page p50", "not measured",
                     "bare key to frame p50 " + bench::fixed(bare_p50, 1) + " ms", "-", "<= 1.30",
                     "no");
  } else {
    bench::print_percentiles("keydown to paint in the page (serve)", page_keys);
    const double paint = percentile(page_keys, 0.5);
    bench::bench_row("key to paint in the page p50", bench::fixed(paint, 1) + " ms",
                     "bare key to frame p50 " + bench::fixed(bare_p50, 1) + " ms",
                     bench::fixed(paint / bare_p50), "<= 1.30",
                     bench::met(paint / bare_p50 <= 1.3));
  }

  const double still_fps = static_cast<double>(still_workspace_frames) / seconds;
  const double cpu_workspace = core_share(still_workspace_ticks, span);
  const double cpu_bare = core_share(still_bare_ticks, span);
  std::printf(
      "a still page over %.0f s: workspace %zu frames, %.1f%% of a core (merxel + browser); "
      "bare %zu frames, %.1f%% (browser + client)\n",
      seconds, still_workspace_frames, 100 * cpu_workspace, still_bare_frames, 100 * cpu_bare);
  bench::bench_row("workspace on a still page, frames per second", bench::fixed(still_fps, 2),
                   "nothing changes", "-", "0", bench::met(still_workspace_frames == 0));
  // A still page costs next to nothing on both sides; a tick of difference is no ratio, so a
  // share of a core below half a percent counts as that half percent.
  const double cpu_ratio = std::max(cpu_workspace, 0.005) / std::max(cpu_bare, 0.005);
  bench::bench_row("workspace on a still page, CPU",
                   bench::fixed(100 * cpu_workspace, 1) + "% of a core",
                   "bare screencast " + bench::fixed(100 * cpu_bare, 1) + "%",
                   bench::fixed(cpu_ratio), "<= 1.10", bench::met(cpu_ratio <= 1.1));

  const double fps = static_cast<double>(moving_workspace.size()) / seconds;
  const double bare_fps = static_cast<double>(moving_bare.size()) / seconds;
  std::size_t bytes = 0;
  for (const auto& a : moving_workspace) bytes += a.bytes;
  const double per_frame =
      moving_workspace.empty() ? 0 : static_cast<double>(bytes) / moving_workspace.size();
  std::printf(
      "a page that keeps changing over %.0f s: workspace %.1f fps, bare %.1f fps; %.0f bytes a "
      "frame, %.0f KiB/s\n",
      seconds, fps, bare_fps, per_frame, bytes / seconds / 1024);
  bench::bench_row("workspace on a changing page, frames per second", bench::fixed(fps, 1) + " fps",
                   "bare screencast " + bench::fixed(bare_fps, 1) + " fps",
                   bench::fixed(bare_fps > 0 ? fps / bare_fps : 0), ">= 0.90",
                   bench::met(bare_fps > 0 && fps / bare_fps >= 0.9));
  bench::bench_row("workspace stream, bytes per frame (q80)",
                   bench::fixed(per_frame / 1024, 1) + " KiB",
                   bench::fixed(bytes / seconds / 1024, 0) + " KiB/s", "-", "baseline", "-");
  return 0;
}
