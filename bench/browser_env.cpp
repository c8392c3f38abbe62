// Baselines of the browser environments, through the real setup step and dispatcher against a
// fixture platform site on 127.0.0.1:
// - `open_login_window` until the first `login_status` that lists a page,
// - `embed_browser` (from a headed window showing a page) until the headless environment
//   answers with that page's address,
// each beside the browser's own cold start (headless launch to its first listed page) measured
// in the same round, so the cost of the switching sequence shows as a ratio;
// - one headless → headed → headless round on the same page (`detach_browser`, then
//   `embed_browser`, each leg until the page answers again) beside a peer doing the same job as
//   automation users do it today: Playwright closing a persistent context and launching it again
//   in the other form on the same profile and page. Rounds alternate, on a quiet machine and
//   with every core loaded; a round whose page is not the one shown before is lost.
// - the switch round of an account behind an authenticating proxy beside one without, and page
//   loads through that proxy beside Playwright's persistent context on the same proxy;
// - what the running environments cost: one `environment_usage` reading of three headless
//   environments (their profiles' processes found, PSS read from smaps_rollup) beside `ps`
//   reading the resident size of the same processes, and their summed PSS beside their summed
//   RSS (which counts the pages they share once per process); then `stop_browser` until no
//   process of the profile is left.
// Needs an X display for the headed windows (run it under scripts/test-env) and client/ui's
// node_modules for playwright-core.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "application.hpp"
#include "bench_commands.hpp"
#include "bench_support.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/launch.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "commands/command_table.hpp"
#include "common/pause.hpp"
#include "dispatcher.hpp"
#include "setup.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/cpu_load.hpp"
#include "support/fixture_platform.hpp"
#include "support/proxy_servers.hpp"
#include "support/view_pages.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace merxel;

namespace {

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Bench {
  AppState& state;
  CommandTable table = build_command_table();

  Json call(const std::string& name, json args) {
    return bench::call_command(state, table, name, std::move(args));
  }
};

// Until the port lists a page whose address contains `part` (polled every 20 ms).
void until_listed(std::uint16_t port, const std::string& part) {
  test::run_co([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 1500; ++i) {
      for (const auto& p : co_await fetch_pages(port)) {
        if (p.url.find(part) != std::string::npos && !p.title.empty()) co_return true;
      }
      co_await pause_for(20ms);
    }
    co_return false;
  }());
}

// The browser alone: headless launch on a fresh profile to its first listed page.
double cold_start(const std::filesystem::path& dir, const std::string& url, int round) {
  const std::string profile = (dir / ("cold-" + std::to_string(round))).string();
  auto port = pick_free_port();
  auto t0 = SteadyClock::now();
  auto child = launch(profile, url, {.form = BrowserForm::Headless, .port = *port});
  if (!child) std::exit(1);
  until_listed(*port, url);
  double took = ms_since(t0);
  BrowserTable table;
  record_browser(table, 0, std::move(*child));
  test::run_co([&]() -> asio::awaitable<bool> {
    co_await shutdown_browser(table, 0, *port, profile);
    co_return true;
  }());
  return took;
}

// One switch round each, alternated: ours through the commands, the peer through Playwright.
struct SwitchFigures {
  std::vector<double> ours, peer;
  // Each leg on its own, to see which of the two a difference comes from.
  std::vector<double> ours_headed, ours_headless, peer_headed, peer_headless;
  int ours_lost = 0, peer_lost = 0;
};

void switch_rounds(Bench& bench, const json& args, const std::string& page, bench::Child& peer,
                   int rounds, SwitchFigures& f) {
  auto shown = [](std::uint16_t port) {
    return test::run_co([&]() -> asio::awaitable<std::string> {
      co_return (co_await current_url("", port)).value_or("");
    }());
  };
  auto peer_leg = [&](const char* mode) {
    peer.say(std::string(mode) + " " + page);
    const std::string answer = peer.line();
    return answer.substr(answer.find(' ') + 1) == page;
  };
  for (int round = 0; round < rounds; ++round) {
    // The two commands are timed; reading the page back to check it is not part of the
    // switch (the peer knows its page's address without asking the browser).
    auto t0 = SteadyClock::now();
    const std::uint16_t window = bench.call("detach_browser", args)["port"];
    f.ours_headed.push_back(ms_since(t0));
    bool kept = shown(window) == page;
    t0 = SteadyClock::now();
    const std::uint16_t back = bench.call("embed_browser", args);
    f.ours_headless.push_back(ms_since(t0));
    kept = kept && shown(back) == page;
    f.ours.push_back(f.ours_headed.back() + f.ours_headless.back());
    if (!kept) ++f.ours_lost;

    t0 = SteadyClock::now();
    kept = peer_leg("headed");
    f.peer_headed.push_back(ms_since(t0));
    t0 = SteadyClock::now();
    kept = peer_leg("headless") && kept;
    f.peer_headless.push_back(ms_since(t0));
    f.peer.push_back(f.peer_headed.back() + f.peer_headless.back());
    if (!kept) ++f.peer_lost;
  }
}

void switch_benchmark(Bench& bench, const std::filesystem::path& dir, std::int64_t platform_id,
                      int rounds) {
  test::ViewPages pages;
  pages.set("/shop?bench=switch",
            "<!doctype html><html><head><meta charset='utf-8'><title>店铺后台</title></head>"
            "<body><h1>店铺后台</h1></body></html>");
  const std::string page = pages.url("/shop?bench=switch");
  Json account = bench.call("create_account", {{"platformId", platform_id}});
  const json args = {{"accountId", account["id"]}};
  const std::uint16_t port = bench.call("embed_browser", args);
  test::run_co([&]() -> asio::awaitable<bool> {
    auto ws = co_await page_ws(port, "");
    auto cdp = co_await Cdp::connect(ws.value_or(""));
    json go = {{"url", page}};
    if (cdp) co_await cdp->call("Page.navigate", std::move(go));
    co_return true;
  }());
  until_listed(port, "bench=switch");

  auto chromium = find_chromium();
  if (!chromium) bench::die("no browser");
  bench::Child peer = bench::Child::spawn(
      {"node", std::string(MERXEL_SOURCE_DIR) + "/bench/switch_playwright.mjs",
       std::string(MERXEL_SOURCE_DIR) + "/client/ui/node_modules/playwright-core", chromium->path,
       (dir / "playwright-profile").string()});
  if (peer.line() != "ready") bench::die("Playwright did not start");
  // Both sides start headless on the page.
  peer.say("headless " + page);
  peer.line();

  SwitchFigures quiet, loaded;
  switch_rounds(bench, args, page, peer, rounds, quiet);
  {
    test::CpuLoad load;
    switch_rounds(bench, args, page, peer, rounds, loaded);
  }
  peer.end();
  bench.call("stop_browser", args);

  const double q = median(quiet.ours), qp = median(quiet.peer);
  const double l = median(loaded.ours), lp = median(loaded.peer);
  std::printf("switch round headless -> headed -> headless, %d rounds each, median (ms)\n", rounds);
  std::printf("  quiet   merxel %8.0f  playwright relaunch %8.0f  ratio %.2f  lost %d / %d\n", q,
              qp, q / qp, quiet.ours_lost, quiet.peer_lost);
  std::printf("  loaded  merxel %8.0f  playwright relaunch %8.0f  ratio %.2f  lost %d / %d\n", l,
              lp, l / lp, loaded.ours_lost, loaded.peer_lost);
  for (const auto& [name, f] : {std::pair("quiet", &quiet), {"loaded", &loaded}}) {
    std::printf(
        "  %-7s legs: to headed %.0f / %.0f, to headless %.0f / %.0f (merxel / playwright)\n", name,
        median(f->ours_headed), median(f->peer_headed), median(f->ours_headless),
        median(f->peer_headless));
  }
  bench::bench_row("switch round, quiet", bench::fixed(q, 0) + " ms",
                   "Playwright relaunch " + bench::fixed(qp, 0) + " ms", bench::fixed(q / qp),
                   "<= 1.00", bench::met(q / qp <= 1.0));
  bench::bench_row("switch round, cores loaded", bench::fixed(l, 0) + " ms",
                   "Playwright relaunch " + bench::fixed(lp, 0) + " ms", bench::fixed(l / lp),
                   "none (baseline)", "-");
  const int lost = quiet.ours_lost + loaded.ours_lost;
  bench::bench_row("switch rounds that lost the page",
                   std::to_string(lost) + " of " + std::to_string(2 * rounds),
                   "Playwright " + std::to_string(quiet.peer_lost + loaded.peer_lost), "-", "0",
                   bench::met(lost == 0));
}

// The account's exit: the local authenticating proxy on `port`, as user "bench".
void set_bench_proxy(Bench& bench, const json& account_id, std::uint16_t port) {
  bench.call("set_account_proxy", {{"accountId", account_id},
                                   {"proxy",
                                    {{"scheme", "http"},
                                     {"host", "127.0.0.1"},
                                     {"port", port},
                                     {"username", "bench"},
                                     {"password", "bench-pass"}}}});
}

// The same switch round for an account whose exit is an authenticating proxy (its page reached
// by a name only the proxy resolves, its credentials answered over DevTools) and for one
// without a proxy, alternated.
void proxy_switch_benchmark(Bench& bench, const std::filesystem::path& dir,
                            std::int64_t platform_id, int rounds) {
  constexpr const char* kName = "bench.merxel.test";
  test::ViewPages pages;
  const std::string html =
      "<!doctype html><html><head><meta charset='utf-8'><title>店铺后台</title></head>"
      "<body><h1>店铺后台</h1></body></html>";
  pages.set("/shop?bench=direct", html);
  pages.set("/shop?bench=proxied", html);
  std::filesystem::create_directories(dir / "proxy");
  auto proxy =
      test::ProxyServer::tinyproxy(dir / "proxy", {{"bench", "bench-pass"}}, "127.0.0.2", {kName});
  struct Side {
    json args;
    std::string page;
    std::vector<double> rounds;
    int lost = 0;
  };
  auto side = [&](const std::string& page) {
    Json account = bench.call("create_account", {{"platformId", platform_id}});
    return Side{{{"accountId", account["id"]}}, page, {}, 0};
  };
  Side direct = side(pages.url("/shop?bench=direct"));
  Side proxied = side("http://" + std::string(kName) + ":" + std::to_string(pages.port()) +
                      "/shop?bench=proxied");
  set_bench_proxy(bench, proxied.args["accountId"], proxy->port());
  auto shown = [](std::uint16_t port) {
    return test::run_co([&]() -> asio::awaitable<std::string> {
      co_return (co_await current_url("", port)).value_or("");
    }());
  };
  for (Side* s : {&direct, &proxied}) {
    const std::uint16_t port = bench.call("embed_browser", s->args);
    test::run_co([&]() -> asio::awaitable<bool> {
      auto ws = co_await page_ws(port, "");
      auto cdp = co_await Cdp::connect(ws.value_or(""));
      json go = {{"url", s->page}};
      if (cdp) co_await cdp->call("Page.navigate", std::move(go));
      co_return true;
    }());
    until_listed(port, "bench=");
  }
  for (int round = 0; round < rounds; ++round) {
    for (Side* s : {&direct, &proxied}) {
      const auto t0 = SteadyClock::now();
      const std::uint16_t window = bench.call("detach_browser", s->args)["port"];
      const double headed = ms_since(t0);
      bool kept = shown(window) == s->page;
      const auto t1 = SteadyClock::now();
      const std::uint16_t back = bench.call("embed_browser", s->args);
      s->rounds.push_back(headed + ms_since(t1));
      if (!kept || shown(back) != s->page) ++s->lost;
    }
  }
  bench.call("stop_browser", direct.args);
  bench.call("stop_browser", proxied.args);
  const double d = median(direct.rounds), p = median(proxied.rounds);
  std::printf("switch round through an authenticating proxy, %d rounds each, median (ms)\n",
              rounds);
  std::printf("  proxied %8.0f  direct %8.0f  ratio %.2f  lost %d / %d\n", p, d, p / d,
              proxied.lost, direct.lost);
  bench::bench_row("switch round, proxy set", bench::fixed(p, 0) + " ms",
                   "without proxy " + bench::fixed(d, 0) + " ms", bench::fixed(p / d), "<= 1.10",
                   bench::met(p / d <= 1.1 && proxied.lost == 0));
}

// Page loads through an authenticating proxy: the application's headless environment (its
// credentials answered over DevTools by the session it keeps) beside Playwright's persistent
// headless context on the same proxy, alternated. The page, by a name only the proxy resolves,
// pulls eight images, so each load makes nine requests through the proxy; each is timed from
// the navigation to the page's load event.
void proxy_load_benchmark(Bench& bench, const std::filesystem::path& dir, std::int64_t platform_id,
                          int rounds) {
  constexpr const char* kName = "load.merxel.test";
  constexpr int kImages = 8;
  test::ViewPages pages;
  std::filesystem::create_directories(dir / "load-proxy");
  auto proxy = test::ProxyServer::tinyproxy(dir / "load-proxy", {{"bench", "bench-pass"}},
                                            "127.0.0.2", {kName});
  const std::string origin = "http://" + std::string(kName) + ":" + std::to_string(pages.port());
  // Each load its own addresses, so that nothing comes from the cache.
  auto page_of = [&](const std::string& side, int round) {
    const std::string tag = side + "-" + std::to_string(round);
    std::string html =
        "<!doctype html><html><head><meta charset='utf-8'><title>店铺后台</title>"
        "</head><body><h1>店铺后台</h1>";
    for (int i = 0; i < kImages; ++i) {
      const std::string image = "/load/" + tag + "/" + std::to_string(i) + ".svg";
      pages.set(image, "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'/>");
      html += "<img src='" + image + "'>";
    }
    pages.set("/load/" + tag, html + "</body></html>");
    return origin + "/load/" + tag;
  };

  Json account = bench.call("create_account", {{"platformId", platform_id}});
  const json args = {{"accountId", account["id"]}};
  set_bench_proxy(bench, account["id"], proxy->port());
  const std::uint16_t port = bench.call("embed_browser", args);

  auto chromium = find_chromium();
  if (!chromium) bench::die("no browser");
  bench::Child peer = bench::Child::spawn(
      {"node", std::string(MERXEL_SOURCE_DIR) + "/bench/proxy_load_playwright.mjs",
       std::string(MERXEL_SOURCE_DIR) + "/client/ui/node_modules/playwright-core", chromium->path,
       (dir / "playwright-load-profile").string(),
       "http://127.0.0.1:" + std::to_string(proxy->port()), "bench", "bench-pass"});
  if (peer.line() != "ready") bench::die("Playwright did not start");

  std::vector<double> ours, theirs;
  int ours_failed = 0, peer_failed = 0;
  test::run_co(
      [&]() -> asio::awaitable<bool> {
        auto ws = co_await page_ws(port, "");
        auto page = co_await Cdp::connect(ws.value_or(""));
        if (!page || !co_await page->call("Page.enable", json::object())) {
          bench::die("the environment's page cannot be reached");
        }
        // One load of each first, so that neither side's first connection to the proxy counts.
        for (int round = -1; round < rounds; ++round) {
          const std::string url = page_of("ours", round);
          json go;
          go["url"] = url;
          const auto t0 = SteadyClock::now();
          bool loaded = false;
          if (auto sent = co_await page->call("Page.navigate", std::move(go));
              sent && sent->value("errorText", std::string()).empty()) {
            for (;;) {
              auto next = co_await page->next_value_for(30s);
              if (!next || !*next) break;
              if ((**next).value("method", std::string()) == "Page.loadEventFired") {
                loaded = true;
                break;
              }
            }
          }
          if (round >= 0) {
            ours.push_back(ms_since(t0));
            if (!loaded) ++ours_failed;
          }

          const std::string their_url = page_of("peer", round);
          peer.say(their_url);
          const std::string answer = peer.line();
          if (round >= 0) {
            theirs.push_back(std::atof(answer.c_str()));
            if (answer.substr(answer.find(' ') + 1) != their_url) ++peer_failed;
          }
        }
        co_return true;
      }(),
      10min);
  peer.end();
  bench.call("stop_browser", args);

  const double o = median(ours), t = median(theirs);
  std::printf("page load through an authenticating proxy (9 requests), %d loads each, median\n",
              rounds);
  std::printf(
      "  merxel %8.1f ms  playwright persistent context %8.1f ms  ratio %.2f  failed %d / %d\n", o,
      t, o / t, ours_failed, peer_failed);
  bench::bench_row("page load through an authenticating proxy", bench::fixed(o, 1) + " ms",
                   "Playwright persistent context " + bench::fixed(t, 1) + " ms",
                   bench::fixed(o / t), "<= 1.05",
                   bench::met(o / t <= 1.05 && ours_failed == 0 && peer_failed == 0));
}

// `ps` reading the resident size of the processes: the usual tool's figure, without PSS.
long ps_rss_kib(const std::vector<std::uint32_t>& pids) {
  std::string list;
  for (auto pid : pids) list += (list.empty() ? "" : ",") + std::to_string(pid);
  auto ps = bench::Child::spawn({"ps", "-o", "rss=", "-p", list});
  long total = 0;
  for (std::string line = ps.line(); !line.empty() || !std::feof(ps.out); line = ps.line()) {
    total += std::atol(line.c_str());
  }
  ps.end();
  return total;
}

void cost_benchmark(Bench& bench, std::int64_t platform_id, int rounds) {
  std::vector<std::int64_t> ids;
  std::vector<std::string> profiles;
  for (int i = 0; i < 3; ++i) {
    Json account = bench.call("create_account", {{"platformId", platform_id}});
    ids.push_back(account["id"]);
    profiles.push_back(account["profile_path"]);
    bench.call("embed_browser", {{"accountId", ids.back()}});
  }
  std::vector<double> usage_ms, ps_ms;
  double pss = 0, rss = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = SteadyClock::now();
    Json usage = bench.call("environment_usage", json::object());
    usage_ms.push_back(ms_since(t0));
    pss = rss = 0;
    for (const auto& one : usage["environments"]) {
      pss += one["pssBytes"].get<double>();
      rss += one["rssBytes"].get<double>();
    }
    t0 = SteadyClock::now();
    std::vector<std::uint32_t> pids;
    for (const auto& profile : profiles) {
      for (auto pid : profile_processes(profile)) pids.push_back(pid);
    }
    ps_rss_kib(pids);
    ps_ms.push_back(ms_since(t0));
  }
  std::vector<double> stop_ms;
  for (auto id : ids) {
    auto t0 = SteadyClock::now();
    bench.call("stop_browser", {{"accountId", id}});
    stop_ms.push_back(ms_since(t0));
  }
  const double u = median(usage_ms), p = median(ps_ms), s = median(stop_ms);
  std::printf("environment cost, 3 headless environments, %d readings, median\n", rounds);
  std::printf("  environment_usage %6.1f ms   ps rss of the same processes %6.1f ms   ratio %.2f\n",
              u, p, u / p);
  std::printf("  summed PSS %6.0f MiB   summed RSS %6.0f MiB   PSS/RSS %.2f\n", pss / 1048576,
              rss / 1048576, pss / rss);
  std::printf("  stop_browser until no process is left %6.0f ms\n", s);
  bench::bench_row("environment_usage, 3 environments", bench::fixed(u, 1) + " ms",
                   "ps rss of the same processes " + bench::fixed(p, 1) + " ms",
                   bench::fixed(u / p), "none (baseline)", "-");
  bench::bench_row("3 environments' summed PSS", bench::fixed(pss / 1048576, 0) + " MiB",
                   "summed RSS " + bench::fixed(rss / 1048576, 0) + " MiB", bench::fixed(pss / rss),
                   "none (baseline)", "-");
  bench::bench_row("stop_browser until no process left", bench::fixed(s, 0) + " ms", "-", "-",
                   "none (baseline)", "-");
}

}  // namespace

int main(int argc, char** argv) {
  bench::own_descendants(std::chrono::minutes(20), std::chrono::minutes(6));
  const bool small = bench::smoke();
  const int rounds = small ? 1 : argc > 1 ? std::atoi(argv[1]) : 3;
  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("MERXEL_DATA_DIR", dir.c_str(), 1);
  // MERXEL_LOG=debug shows where each start and stop spends its time.
  install_logging();
  auto app = Application::create({.threads = 2});
  if (!app) {
    std::fprintf(stderr, "setup failed: %s\n", app.error().message().c_str());
    return 1;
  }
  (*app)->start();
  AppState& state = (*app)->state();
  test::FixtureSite site;
  std::int64_t platform_id = 0;
  {
    auto store = state.store.lock();
    auto added = test::add_fixture_platform(
        **store, {site.base(), site.login_url(), site.home_url()}, "fixture", "fixture");
    if (!added) {
      std::fprintf(stderr, "cannot add the platform: %s\n", added.error().display().c_str());
      return 1;
    }
    platform_id = *added;
  }
  Bench bench{state};

  std::vector<double> login, embed, cold;
  for (int round = 0; round < rounds; ++round) {
    Json account = bench.call("create_account", {{"platformId", platform_id}});
    const std::int64_t id = account["id"];
    const std::string profile = account["profile_path"];
    const json args = {{"accountId", id}};

    auto t0 = SteadyClock::now();
    const std::uint16_t login_port = bench.call("open_login_window", args)["port"];
    for (;;) {
      if (!bench.call("login_status", args)["pages"].empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    login.push_back(ms_since(t0));
    until_listed(login_port, "/login/");

    t0 = SteadyClock::now();
    const std::uint16_t port = bench.call("embed_browser", args);
    until_listed(port, "/login/");
    embed.push_back(ms_since(t0));

    cold.push_back(cold_start(dir, site.login_url(), round));

    test::run_co([&]() -> asio::awaitable<bool> {
      co_await shutdown_browser(state.browser_host.browsers(), id, port, profile);
      co_return true;
    }());
  }
  switch_benchmark(bench, dir, platform_id, small ? 1 : std::max(rounds, 5));
  proxy_switch_benchmark(bench, dir, platform_id, small ? 1 : std::max(rounds, 5));
  proxy_load_benchmark(bench, dir, platform_id, small ? 1 : std::max(rounds, 20));
  cost_benchmark(bench, platform_id, small ? 1 : std::max(rounds, 10));
  (*app)->stop();
  std::filesystem::remove_all(dir);

  const double l = median(login), e = median(embed), c = median(cold);
  std::printf("browser environments over %d rounds, median (milliseconds)\n", rounds);
  std::printf("  %-44s %8.0f\n", "open_login_window to first listed page", l);
  std::printf("  %-44s %8.0f\n", "embed_browser to headless page answering", e);
  std::printf("  %-44s %8.0f\n", "browser cold start alone (headless)", c);
  std::printf("  ratio login/cold %.2f   embed/cold %.2f   (no target yet: baseline)\n", l / c,
              e / c);
  const std::string alone = "browser cold start " + bench::fixed(c, 0) + " ms";
  bench::bench_row("open_login_window to first page", bench::fixed(l, 0) + " ms", alone,
                   bench::fixed(l / c), "none (baseline)", "-");
  bench::bench_row("embed_browser to headless page", bench::fixed(e, 0) + " ms", alone,
                   bench::fixed(e / c), "none (baseline)", "-");
  return 0;
}
