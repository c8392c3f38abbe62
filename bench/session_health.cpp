// The session monitor's costs, through the real setup step against a fixture platform site on
// 127.0.0.1, with ten headless environments signed in through the commands:
// - the application process's CPU over 60 s with the monitor looking every 5 s, beside the
//   same 60 s with the monitor stopped, as a share of one core;
// - the time from the platform dropping every session to each account's "mx-health" event;
// - the PSS of one idle headless environment (all processes of its profile) with the monitor
//   running, beside a bare headless Chromium with the same switches, signed in on the same page.
// Needs Chromium (scripts/test-env as root).
#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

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
#include "event_catalogue.hpp"
#include "os/process_usage.hpp"
#include "setup.hpp"
#include "store/user_settings.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/fixture_platform.hpp"

namespace asio = boost::asio;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace merxel;

namespace {

constexpr auto kInterval = 5s;

Json call(AppState& state, const CommandTable& table, const std::string& name, json args) {
  return bench::call_command(state, table, name, std::move(args));
}

// CPU time (user + system) this process has used.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// PSS of every process of the profile, in MiB.
double profile_pss_mib(const std::string& profile) {
  std::uint64_t bytes = 0;
  for (auto pid : profile_processes(profile)) {
    if (auto memory = process_memory(pid)) bytes += memory->pss_bytes;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Clicks the fixture's sign-in button in the page on the port once it has loaded, and waits
// for the backend's home page.
void sign_in(std::uint16_t port, const std::string& home) {
  auto error = test::run_co(
      [&]() -> asio::awaitable<std::string> {
        for (int i = 0; i < 150; ++i) {
          auto ws = co_await page_ws(port, "");
          if (ws) {
            if (auto cdp = co_await Cdp::connect(*ws)) {
              json click = {{"expression",
                             "(() => { const b = document.getElementById('signin'); if (b && "
                             "document.readyState === 'complete') { b.click(); return true; } "
                             "return false; })()"},
                            {"returnByValue", true}};
              auto r = co_await cdp->call("Runtime.evaluate", std::move(click));
              if (r && (*r)["result"].value("value", false)) break;
            }
          }
          co_await pause_for(100ms);
        }
        for (int i = 0; i < 150; ++i) {
          if (co_await current_url("", port) == home) co_return "";
          co_await pause_for(100ms);
        }
        co_return "the backend did not open";
      }(),
      60s);
  if (!error.empty()) bench::die(error);
}

}  // namespace

int main() {
  bench::own_descendants(std::chrono::minutes(15), std::chrono::minutes(4));
  // A smoke run signs in two environments and weighs the monitor over seconds, not a minute.
  const bool small = bench::smoke();
  const int environments = small ? 2 : 10;
  const std::chrono::seconds window = small ? 3s : 60s;
  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("MERXEL_DATA_DIR", dir.c_str(), 1);
  // Not started: the first window is measured without the monitor.
  auto app = Application::create({.threads = 2});
  if (!app) bench::die(app.error().message());
  AppState& state = (*app)->state();
  const CommandTable table = build_command_table();
  test::FixtureSite site;

  std::int64_t platform_id = 0;
  {
    auto store = state.store.lock();
    auto added = test::add_fixture_platform(
        **store, {site.base(), site.login_url(), site.home_url()}, "fixture", "fixture");
    if (!added) bench::die(added.error().display());
    platform_id = *added;
  }

  // Every environment signed in and headless on the backend's home page.
  std::vector<std::int64_t> ids;
  std::vector<std::string> profiles;
  for (int i = 0; i < environments; ++i) {
    Json account = call(state, table, "create_account", {{"platformId", platform_id}});
    ids.push_back(account["id"]);
    profiles.push_back(account["profile_path"]);
    const std::uint16_t port = call(state, table, "embed_browser", {{"accountId", ids.back()}});
    sign_in(port, site.home_url());
    if (call(state, table, "login_status", {{"accountId", ids.back()}})["logged_in"] != true) {
      bench::die("an environment did not sign in");
    }
  }
  std::printf("%d headless environments signed in\n", environments);

  // Side by side: the same window without and with the monitor.
  double t0 = cpu_seconds();
  std::this_thread::sleep_for(window);
  const double idle_share = (cpu_seconds() - t0) / std::chrono::duration<double>(window).count();

  std::mutex mutex;
  std::map<std::int64_t, SteadyClock::time_point> told;
  int sub = state.events.subscribe_to<event::Health>([&](const HealthChange& change) {
    if (change.state != AccountState::NeedLogin) return;
    std::lock_guard lock(mutex);
    told.emplace(change.account_id, SteadyClock::now());
  });
  {
    auto store = state.store.lock();
    (void)write_setting(**store, kHealthIntervalKey,
                        std::chrono::duration_cast<std::chrono::seconds>(kInterval).count());
  }
  (*app)->start();
  t0 = cpu_seconds();
  std::this_thread::sleep_for(window);
  const double monitor_share = (cpu_seconds() - t0) / std::chrono::duration<double>(window).count();
  const double cost = (monitor_share - idle_share) * 100.0;
  std::printf("application CPU over %lld s: %.3f%% of a core idle, %.3f%% with the monitor\n",
              static_cast<long long>(window.count()), idle_share * 100, monitor_share * 100);
  bench::bench_row(
      "monitor CPU, " + std::to_string(environments) + " envs, 5 s interval (% of a core)",
      bench::fixed(cost, 3), "app idle " + bench::fixed(idle_share * 100, 3), "-", "< 2",
      bench::met(cost < 2.0));

  // Memory, the monitor running: the average environment beside a bare browser on the same page.
  double env_pss = 0;
  for (const auto& p : profiles) env_pss += profile_pss_mib(p);
  env_pss /= environments;
  const std::string bare_profile = (dir / "bare").string();
  auto bare_port = pick_free_port();
  if (!bare_port) bench::die("no free port");
  auto bare =
      launch(bare_profile, site.login_url(), {.form = BrowserForm::Headless, .port = *bare_port});
  if (!bare) bench::die(bare.error().display());
  BrowserTable bare_table;
  record_browser(bare_table, 0, std::move(*bare));
  sign_in(*bare_port, site.home_url());
  // Both idle for a moment on the same page before they are weighed.
  std::this_thread::sleep_for(kInterval * 2);
  const double bare_pss = profile_pss_mib(bare_profile);
  env_pss = 0;
  for (const auto& p : profiles) env_pss += profile_pss_mib(p);
  env_pss /= environments;
  std::printf("PSS per idle headless environment %.0f MiB, bare headless Chromium %.0f MiB\n",
              env_pss, bare_pss);
  bench::bench_row("PSS per idle headless env, monitor on (MiB)", bench::fixed(env_pss, 0),
                   "bare headless " + bench::fixed(bare_pss, 0), bench::fixed(env_pss / bare_pss),
                   "<= 1.1x", bench::met(env_pss / bare_pss <= 1.1));
  test::run_co([&]() -> asio::awaitable<bool> {
    co_await shutdown_browser(bare_table, 0, *bare_port, bare_profile);
    co_return true;
  }());

  // The platform signs every shop out at once; each account is looked at in turn.
  const auto dropped = SteadyClock::now();
  site.drop_sessions();
  for (auto until = dropped + 60s; SteadyClock::now() < until;) {
    {
      std::lock_guard lock(mutex);
      if (told.size() == ids.size()) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  state.events.unsubscribe(sub);
  std::vector<double> latencies;
  {
    std::lock_guard lock(mutex);
    for (const auto& [id, at] : told) {
      latencies.push_back(std::chrono::duration<double>(at - dropped).count());
    }
  }
  if (latencies.size() != ids.size()) {
    std::printf("only %zu of %d accounts were told within 60 s\n", latencies.size(), environments);
  }
  const double interval_s = std::chrono::duration<double>(kInterval).count();
  const double worst = latencies.empty() ? 1e9 : bench::percentile(latencies, 1.0);
  std::printf("dropped session to mx-health: median %.2f s, worst %.2f s (interval %.0f s)\n",
              bench::percentile(latencies, 0.5), worst, interval_s);
  bench::bench_row(
      "dropped session to mx-health, worst of " + std::to_string(environments) + " (s)",
      bench::fixed(worst), "interval " + bench::fixed(interval_s, 0),
      bench::fixed(worst / interval_s), "< 2.5 intervals",
      bench::met(latencies.size() == ids.size() && worst < 2.5 * interval_s));

  (*app)->stop();
  for (std::int64_t id : ids) {
    test::run_co(
        [&]() -> asio::awaitable<bool> {
          co_await state.environments.stop(id);
          co_return true;
        }(),
        60s);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
