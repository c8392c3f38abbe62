// The background at scale, through the real setup step and dispatcher: N headless environments
// signed in on a fixture backend page that keeps an animation running and asks its server every
// second, beside Playwright's N persistent headless contexts on the same page, in one run:
// - the time the batch start takes to bring the N up at the default concurrency (the page's
//   start queue: embed_browser for each signed-in account, as many at once as the
//   `start_concurrency` setting says);
// - CPU nobody watching: the browsers' summed CPU time over a fixed window, ours once every
//   environment says it is parked, beside the peer's pages rendering for no one;
// - CPU with the wall showing 6 cards: browser_frame for 6 environments every 4 s as the
//   accounts view's cards ask, beside the peer capturing each of its N pages every 4 s;
// - those pictures' p50 and p99 beside the peer's capture of the same size, and list_accounts'
//   p99 while the wall runs;
// - the summed PSS of each side's browser processes.
// Phases alternate, and the peer's browsers are stopped (SIGSTOP) while ours are measured, so
// the two do not share the cores in our windows; ours stay running, parked, in the peer's.
// All of it at N = 10 and again at N = 30 (the smoke run: N = 2), with the per-environment CPU
// and PSS of the thirty against the ten, and each batch start at the default concurrency and
// at 3.
// Needs Chromium (scripts/test-env as root) and client/ui's node_modules for playwright-core.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "application.hpp"
#include "bench_commands.hpp"
#include "bench_support.hpp"
#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "commands/command_table.hpp"
#include "common/pause.hpp"
#include "os/process_usage.hpp"
#include "setup.hpp"
#include "support/cdp_run.hpp"
#include "support/fixture_platform.hpp"
#include "support/view_pages.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace merxel;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kWallCards = 6;
constexpr auto kCardPause = 4s;
// The accounts view's card picture.
constexpr int kCardQuality = 45;
constexpr double kCardScale = 0.45;

// A backend page as platforms make them: something always moving, and a request to its server
// every second.
constexpr const char* kBackendPage =
    "<!doctype html><html><head><meta charset='utf-8'><title>店铺后台</title><style>"
    "@keyframes spin{from{transform:rotate(0)}to{transform:rotate(360deg)}}"
    ".busy{width:48px;height:48px;border:6px solid #ccc;border-top-color:#36c;"
    "border-radius:50%;animation:spin 1s linear infinite}</style></head><body>"
    "<header>测试小店</header><div class='busy'></div><main id='orders'>订单 0</main>"
    "<script>let n = 0; setInterval(async () => { try { const r = await fetch('/backend/ping',"
    " {cache: 'no-store'}); document.getElementById('orders').textContent = '订单 ' + (++n) + ' '"
    " + (await r.text()); } catch (e) {} }, 1000);</script></body></html>";

struct Side {
  std::vector<std::string> profiles;

  std::vector<std::uint32_t> processes() const {
    std::vector<std::uint32_t> pids;
    for (const auto& p : profiles) {
      for (auto pid : profile_processes(p)) pids.push_back(pid);
    }
    return pids;
  }

  std::map<std::uint32_t, double> cpu_times() const {
    std::map<std::uint32_t, double> times;
    for (auto pid : processes()) {
      if (auto t = process_times(pid)) times[pid] = t->cpu_seconds;
    }
    return times;
  }

  double pss_mib() const {
    std::uint64_t bytes = 0;
    for (auto pid : processes()) {
      if (auto m = process_memory(pid)) bytes += m->pss_bytes;
    }
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
  }

  // The share of a core the side's browsers used while `work` ran. A process that started
  // during the window counts from zero; one that ended in it is lost to both sides alike.
  template <typename Work>
  double cores_during(Work&& work) const {
    const auto before = cpu_times();
    const auto t0 = SteadyClock::now();
    work();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    double used = 0;
    for (const auto& [pid, cpu] : cpu_times()) {
      auto it = before.find(pid);
      used += cpu - (it == before.end() ? 0.0 : it->second);
    }
    return used / seconds;
  }
};

// The peer's browsers held still while ours are measured; they go on when this ends.
class Frozen {
 public:
  explicit Frozen(const Side& side) : pids_(side.processes()) {
    for (auto pid : pids_) ::kill(static_cast<pid_t>(pid), SIGSTOP);
  }
  ~Frozen() {
    for (auto pid : pids_) ::kill(static_cast<pid_t>(pid), SIGCONT);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  std::vector<std::uint32_t> pids_;
};

struct Ours {
  AppState& state;
  CommandTable table = build_command_table();
  std::vector<std::int64_t> ids;
  Side side;

  Json call(const std::string& name, json args) {
    return bench::call_command(state, table, name, std::move(args));
  }
  json account(std::size_t i) const { return {{"accountId", ids[i]}}; }
};

// Until the environment on the port shows `url`, sending it there once it shows anything else
// (the fixture's sign-in is the way from its sign-in page to the backend).
void show(std::uint16_t port, const std::string& url) {
  const bool shown = test::run_co(
      [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 300; ++i) {
          if (auto ws = co_await page_ws(port, "")) {
            if (auto cdp = co_await Cdp::connect(*ws)) {
              auto at = co_await shown_address(*cdp);
              if (at && *at == url) co_return true;
              if (at && !at->empty() && i % 20 == 0) {
                json go;
                go["url"] = url;
                co_await cdp->call("Page.navigate", std::move(go));
              }
            }
          }
          co_await pause_for(100ms);
        }
        co_return false;
      }(),
      60s);
  if (!shown) bench::die("an environment did not open " + url);
}

// The page's batch start: a queue of accounts, `concurrency` embed_browser calls at a time;
// each environment's port lands in `ports`.
double batch_start(Ours& ours, int concurrency, std::vector<std::uint16_t>& ports) {
  ports.assign(ours.ids.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto t0 = SteadyClock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < ours.ids.size();) {
        ports[i] = ours.call("embed_browser", ours.account(i));
      }
    });
  }
  for (auto& w : workers) w.join();
  return bench::ms_since(t0);
}

int start_concurrency(Ours& ours) {
  for (const auto& s : ours.call("get_settings", json::object())["settings"]) {
    if (s.value("key", "") == "start_concurrency") return std::max(1, s.value("value", 1));
  }
  return 1;
}

// Until every environment says it is parked, at most `bound`; how many are.
std::size_t until_parked(Ours& ours, std::chrono::seconds bound) {
  const auto until = SteadyClock::now() + bound;
  for (;;) {
    std::size_t parked = 0;
    const Json usage = ours.call("environment_usage", json::object());
    for (const auto& one : usage["environments"]) {
      if (one.value("parked", false)) ++parked;
    }
    if (parked == ours.ids.size() || SteadyClock::now() >= until) return parked;
    std::this_thread::sleep_for(1s);
  }
}

struct WallFigures {
  std::vector<double> pictures, list_accounts;
};

// The accounts view with `cards` cards in view for about `window`: each card asks for its
// picture, then waits 4 s, while the list is read again and again.
void run_wall(Ours& ours, std::size_t cards, std::chrono::seconds window, WallFigures& f) {
  std::mutex mutex;
  const auto until = SteadyClock::now() + window;
  std::atomic<int> polling{static_cast<int>(cards)};
  std::vector<std::thread> pollers;
  for (std::size_t card = 0; card < cards; ++card) {
    pollers.emplace_back([&, card] {
      while (SteadyClock::now() < until) {
        json args = ours.account(card);
        args["quality"] = kCardQuality;
        args["scale"] = kCardScale;
        const auto t0 = SteadyClock::now();
        ours.call("browser_frame", std::move(args));
        const double took = bench::ms_since(t0);
        {
          std::lock_guard lock(mutex);
          f.pictures.push_back(took);
        }
        std::this_thread::sleep_for(kCardPause);
      }
      --polling;
    });
  }
  while (polling > 0) {
    const auto t0 = SteadyClock::now();
    ours.call("list_accounts", json::object());
    f.list_accounts.push_back(bench::ms_since(t0));
    std::this_thread::sleep_for(200ms);
  }
  for (auto& p : pollers) p.join();
}

// One "poll" of the peer: every page captured every 4 s for `window`; the capture times.
std::vector<double> peer_poll(bench::Child& peer, std::chrono::seconds window) {
  peer.say("poll " + std::to_string(window.count()) + " " + bench::fixed(kCardScale) + " " +
           std::to_string(kCardQuality));
  std::istringstream answer(peer.line());
  std::vector<double> times;
  for (double t; answer >> t;) times.push_back(t);
  return times;
}

std::string ms(double v) {
  return bench::fixed(v, 0) + " ms";
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// Signs in accounts on the fixture until `ours` holds `n`, each stopped afterwards, so that a
// batch start has all of them to start.
void add_signed_in(Ours& ours, std::int64_t platform_id, const std::string& home, int n) {
  while (ours.ids.size() < static_cast<std::size_t>(n)) {
    Json account = ours.call("create_account", {{"platformId", platform_id}});
    ours.ids.push_back(account["id"]);
    ours.side.profiles.push_back(account["profile_path"]);
    const std::size_t i = ours.ids.size() - 1;
    const std::uint16_t port = ours.call("embed_browser", ours.account(i));
    show(port, home);
    if (ours.call("login_status", ours.account(i))["logged_in"] != true) {
      bench::die("an environment did not sign in");
    }
    ours.call("stop_browser", ours.account(i));
  }
}

void stop_all(Ours& ours) {
  for (std::size_t i = 0; i < ours.ids.size(); ++i) ours.call("stop_browser", ours.account(i));
}

// What one N measured, on both sides.
struct Figures {
  int n = 0;
  int concurrency = 0;
  double start_default = 0, start_three = 0;
  double idle_ours = 0, idle_peer = 0, wall_ours = 0, wall_peer = 0;
  double p50 = 0, p99 = 0, q50 = 0, q99 = 0, list99 = 0;
  double pss_ours = 0, pss_peer = 0;
  std::size_t parked = 0, cards = 0;
};

struct Run {
  const std::filesystem::path& dir;
  std::string home;
  std::string chromium;
  int rounds = 2;
  std::chrono::seconds window{20};
  std::chrono::seconds park_bound{90};
};

// The N environments of `ours` started as the page's batch start does, at the default
// concurrency and at 3, then the phases alternated with the peer's N contexts.
Figures measure(Ours& ours, const Run& run) {
  Figures f;
  f.n = static_cast<int>(ours.ids.size());
  f.concurrency = start_concurrency(ours);
  std::vector<std::uint16_t> ports;
  f.start_three = batch_start(ours, 3, ports);
  for (auto port : ports) show(port, run.home);
  stop_all(ours);
  f.start_default = batch_start(ours, f.concurrency, ports);
  for (auto port : ports) show(port, run.home);
  std::printf("%d environments signed in; batch start %.0f ms at concurrency %d, %.0f ms at 3\n",
              f.n, f.start_default, f.concurrency, f.start_three);
  f.cards = std::min<std::size_t>(kWallCards, ours.ids.size());

  // The peer's profiles are its own at each N (scale_playwright.mjs names them peer-<i>).
  Side peer_side;
  const auto peer_dir = run.dir / ("peers-" + std::to_string(f.n));
  std::filesystem::create_directories(peer_dir);
  for (int i = 0; i < f.n; ++i) {
    peer_side.profiles.push_back((peer_dir / ("peer-" + std::to_string(i))).string());
  }
  bench::Child peer = bench::Child::spawn(
      {"node", std::string(MERXEL_SOURCE_DIR) + "/bench/scale_playwright.mjs",
       std::string(MERXEL_SOURCE_DIR) + "/client/ui/node_modules/playwright-core", run.chromium,
       peer_dir.string(), std::to_string(f.n), run.home, std::to_string(kViewportWidth),
       std::to_string(kViewportHeight)});
  if (peer.line() != "ready") bench::die("Playwright did not start");

  std::vector<double> idle_ours, idle_peer, wall_ours, wall_peer, peer_pictures;
  WallFigures wall;
  for (int round = 0; round < run.rounds; ++round) {
    f.parked = until_parked(ours, run.park_bound);
    {
      Frozen still(peer_side);
      idle_ours.push_back(ours.side.cores_during([&] { std::this_thread::sleep_for(run.window); }));
    }
    idle_peer.push_back(peer_side.cores_during([&] { std::this_thread::sleep_for(run.window); }));
    f.pss_ours = ours.side.pss_mib();
    f.pss_peer = peer_side.pss_mib();
    {
      Frozen still(peer_side);
      wall_ours.push_back(
          ours.side.cores_during([&] { run_wall(ours, f.cards, run.window, wall); }));
    }
    wall_peer.push_back(peer_side.cores_during([&] {
      auto times = peer_poll(peer, run.window);
      peer_pictures.insert(peer_pictures.end(), times.begin(), times.end());
    }));
    std::printf(
        "N=%d round %d: nobody watching %.3f / %.3f cores (%zu of %d parked), wall %.3f / %.3f"
        " cores (merxel / playwright)\n",
        f.n, round + 1, idle_ours.back(), idle_peer.back(), f.parked, f.n, wall_ours.back(),
        wall_peer.back());
  }
  peer.say("close");
  if (peer.line() != "closed") std::printf("Playwright did not say it closed\n");
  peer.end();
  stop_all(ours);
  std::filesystem::remove_all(peer_dir);

  f.idle_ours = mean(idle_ours);
  f.idle_peer = mean(idle_peer);
  f.wall_ours = mean(wall_ours);
  f.wall_peer = mean(wall_peer);
  f.p50 = bench::percentile(wall.pictures, 0.5);
  f.p99 = bench::percentile(wall.pictures, 0.99);
  f.q50 = bench::percentile(peer_pictures, 0.5);
  f.q99 = bench::percentile(peer_pictures, 0.99);
  f.list99 = bench::percentile(wall.list_accounts, 0.99);
  std::printf("N=%d: %zu pictures (peer %zu), %zu list_accounts calls\n", f.n, wall.pictures.size(),
              peer_pictures.size(), wall.list_accounts.size());
  return f;
}

void rows(const Figures& f) {
  const std::string envs = std::to_string(f.n) + " envs";
  const double io = f.idle_ours, ip = f.idle_peer, wo = f.wall_ours, wp = f.wall_peer;
  bench::bench_row("CPU nobody watching, " + envs + " (cores)",
                   bench::fixed(io, 3) + " (" + std::to_string(f.parked) + " parked)",
                   "Playwright " + bench::fixed(ip, 3), bench::fixed(io / ip), "<= 0.20",
                   bench::met(io / ip <= 0.2 && f.parked == static_cast<std::size_t>(f.n)));
  bench::bench_row("CPU, wall of " + std::to_string(f.cards) + " cards, " + envs + " (cores)",
                   bench::fixed(wo, 3), "Playwright polling all " + bench::fixed(wp, 3),
                   bench::fixed(wo / wp), "<= 0.25", bench::met(wo / wp <= 0.25));
  bench::bench_row("card picture p50, " + envs, ms(f.p50), "Playwright CDP capture " + ms(f.q50),
                   bench::fixed(f.p50 / f.q50), "<= 1.00", bench::met(f.p50 / f.q50 <= 1.0));
  bench::bench_row("card picture p99, " + envs, ms(f.p99), "Playwright CDP capture " + ms(f.q99),
                   bench::fixed(f.p99 / f.q99), "<= 1.00", bench::met(f.p99 / f.q99 <= 1.0));
  bench::bench_row("list_accounts p99 while the wall runs, " + envs,
                   bench::fixed(f.list99, 1) + " ms", "-", "-", "< 50 ms",
                   bench::met(f.list99 < 50));
  bench::bench_row("summed PSS, " + envs + " (MiB)", bench::fixed(f.pss_ours, 0),
                   "Playwright " + bench::fixed(f.pss_peer, 0),
                   bench::fixed(f.pss_ours / f.pss_peer), "<= 0.85",
                   bench::met(f.pss_ours / f.pss_peer <= 0.85));
  bench::bench_row("PSS per environment, " + envs + " (MiB)", bench::fixed(f.pss_ours / f.n, 0),
                   "Playwright " + bench::fixed(f.pss_peer / f.n, 0),
                   bench::fixed(f.pss_ours / f.pss_peer), "none (baseline)", "-");
  bench::bench_row("batch start of " + envs + ", concurrency " + std::to_string(f.concurrency),
                   ms(f.start_default), "-", "-", "none (baseline)", "-");
  bench::bench_row("batch start of " + envs + ", concurrency 3", ms(f.start_three), "-", "-",
                   "none (baseline)", "-");
}

// Per environment, N = big against N = small: what one more shop costs should not grow with N.
void scale_rows(const Figures& small, const Figures& big) {
  const std::string vs =
      " per env, " + std::to_string(big.n) + " against " + std::to_string(small.n);
  const double cpu_small = small.wall_ours / small.n, cpu_big = big.wall_ours / big.n;
  const double idle_small = small.idle_ours / small.n, idle_big = big.idle_ours / big.n;
  const double pss_small = small.pss_ours / small.n, pss_big = big.pss_ours / big.n;
  bench::bench_row("CPU nobody watching" + vs, bench::fixed(idle_big, 4),
                   bench::fixed(idle_small, 4), bench::fixed(idle_big / idle_small), "<= 1.10",
                   bench::met(idle_big / idle_small <= 1.1));
  bench::bench_row("CPU with the wall" + vs, bench::fixed(cpu_big, 4), bench::fixed(cpu_small, 4),
                   bench::fixed(cpu_big / cpu_small), "<= 1.10",
                   bench::met(cpu_big / cpu_small <= 1.1));
  bench::bench_row("PSS" + vs + " (MiB)", bench::fixed(pss_big, 0), bench::fixed(pss_small, 0),
                   bench::fixed(pss_big / pss_small), "<= 1.10",
                   bench::met(pss_big / pss_small <= 1.1));
  bench::bench_row("CPU nobody watching, " + std::to_string(big.n) + " against " +
                       std::to_string(small.n) + " envs (cores)",
                   bench::fixed(big.idle_ours, 3), bench::fixed(small.idle_ours, 3),
                   bench::fixed(big.idle_ours / small.idle_ours), "none (baseline)", "-");
}

}  // namespace

int main() {
  const bool small = bench::smoke();
  bench::own_descendants(small ? std::chrono::minutes(25) : std::chrono::minutes(50),
                         std::chrono::minutes(4));
  // The smoke run at its smallest workload; the real one at ten shops and at thirty, on the same
  // application, the thirty being the ten and twenty more.
  const std::vector<int> sizes = small ? std::vector<int>{2} : std::vector<int>{10, 30};

  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("MERXEL_DATA_DIR", dir.c_str(), 1);
  install_logging();
  auto app = Application::create({.threads = 2});
  if (!app) bench::die(app.error().message());
  (*app)->start();
  AppState& state = (*app)->state();

  test::ViewPages site;
  site.set("/login/index",
           "<!doctype html><html><head><meta charset='utf-8'><title>登录</title></head><body>"
           "<a id='signin' href='/backend/home'>登录</a></body></html>");
  site.set("/backend/home", kBackendPage);
  site.set("/backend/ping", "ok");
  const std::string home = site.url("/backend/home");
  std::int64_t platform_id = 0;
  {
    auto store = state.store.lock();
    auto added = test::add_fixture_platform(**store, {site.base(), site.url("/login/index"), home},
                                            "fixture", "fixture");
    if (!added) bench::die(added.error().display());
    platform_id = *added;
  }
  auto chromium = find_chromium();
  if (!chromium) bench::die("no browser");

  const Run run{.dir = dir,
                .home = home,
                .chromium = chromium->path,
                .rounds = small ? 1 : 2,
                .window = small ? 3s : 20s,
                .park_bound = small ? 40s : 90s};
  Ours ours{state};
  std::vector<Figures> figures;
  for (int n : sizes) {
    add_signed_in(ours, platform_id, home, n);
    figures.push_back(measure(ours, run));
  }
  (*app)->stop();
  std::filesystem::remove_all(dir);

  for (const auto& f : figures) rows(f);
  if (figures.size() > 1) scale_rows(figures.front(), figures.back());
  return 0;
}
