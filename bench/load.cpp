// Load through serve mode. Five shop accounts are set up the way a user does it, through the
// commands alone, on a fixture platform site: `create_account`, `probe_identity` (which starts
// the environment headless), a click on the site's sign-in button (`browser_click`),
// `login_status` until the backend shows, `probe_identity` for the shop's name and
// `finish_login`. Then 50 clients, each on its own keep-alive connection, issue a mix of
// commands as fast as they are answered (snapshots, login status, the list commands) for 30 s
// after a 5 s warm-up.
//
// Prints p50/p99 of each command, every error by its text, and the resident memory of `merxel`
// after the warm-up and at the end. Exits non-zero on any error other than those the commands
// are specified to give when a browser answers too slowly. Needs Chromium on PATH (run it
// under scripts/test-env when root).
//
//   bench_load [seconds] [clients] [environments]
#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "browser/browser_shutdown.hpp"
#include "browser/browser_table.hpp"
#include "browser/process_control.hpp"
#include "support/browser_fixture_site.hpp"
#include "support/cdp_run.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
namespace bench = merxel::bench;
using bench::Clock;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The errors a snapshot is specified to end with when its browser is too slow to answer: the
// page list past its 1.5 s bound, a DevTools call past its 6 s bound. Anything else under load
// is a fault.
bool specified_under_load(const std::string& error) {
  const std::string prefix = "浏览器环境错误: ";
  if (!error.starts_with(prefix)) return false;
  const std::string message = error.substr(prefix.size());
  return message == "没有可用的页面" || message.ends_with(" 超时");
}

struct Environment {
  std::int64_t id = 0;
  std::string profile;
  std::string shop;
};

// Signs one new account in on the fixture platform, through the commands alone.
Environment sign_in(std::uint16_t serve_port, std::int64_t platform_id, int index) {
  bench::ServeConnection serve(serve_port);
  const json account = serve.ok(
      "create_account", {{"platformId", platform_id}, {"label", "load-" + std::to_string(index)}});
  Environment env{account.at("id").get<std::int64_t>(), account.at("profile_path"), ""};
  const json id = {{"accountId", env.id}};

  // No environment yet: the probe starts it headless, on the platform's sign-in page. On a
  // machine so busy that the start passes its bound, the user tries again; so does this.
  for (int attempt = 1;; ++attempt) {
    try {
      serve.ok("probe_identity", id);
      break;
    } catch (const std::runtime_error& e) {
      if (attempt == 3 || std::string(e.what()).find("启动超时") == std::string::npos) throw;
      std::printf("load: account %lld started past its bound; probed again\n",
                  static_cast<long long>(env.id));
      std::fflush(stdout);
    }
  }
  bool signed_in = false;
  for (auto until = Clock::now() + 45s; !signed_in && Clock::now() < until;) {
    // The sign-in button is the page's first element, at the top left.
    serve.ok("browser_click", {{"accountId", env.id}, {"x", 20}, {"y", 18}});
    for (auto retry = Clock::now() + 3s; Clock::now() < retry; std::this_thread::sleep_for(200ms)) {
      if (serve.ok("login_status", id).at("logged_in") == true) {
        signed_in = true;
        break;
      }
    }
  }
  if (!signed_in)
    throw std::runtime_error("account " + std::to_string(env.id) + " never signed in");
  const json probe = serve.ok("probe_identity", id);
  if (probe.at("candidates").empty()) {
    throw std::runtime_error("no shop name on the backend: " + probe.dump());
  }
  env.shop = probe["candidates"][0];
  serve.ok("finish_login", {{"accountId", env.id}, {"shopName", env.shop}});
  return env;
}

// Stops the environments' browsers while `merxel serve`, their parent, still runs and reaps
// them; whatever survives the polite stop is killed.
void stop_browsers(std::uint16_t serve_port, const std::vector<std::string>& profiles) {
  std::map<std::string, std::optional<std::uint16_t>> ports;
  try {
    bench::ServeConnection serve(serve_port);
    for (const auto& a : serve.ok("list_accounts", json::object())) {
      if (a["debug_port"].is_number())
        ports[a["profile_path"]] = a["debug_port"].get<std::uint16_t>();
    }
  } catch (const std::exception&) {
    // Without the ports every process of each profile is killed below.
  }
  std::vector<std::thread> stops;
  for (const auto& profile : profiles) {
    const auto known = ports.find(profile);
    const auto port = known == ports.end() ? std::nullopt : known->second;
    stops.emplace_back([port, profile] {
      merxel::BrowserTable none;
      try {
        merxel::test::run_co(
            [&]() -> asio::awaitable<bool> {
              co_await merxel::shutdown_browser(none, 0, port, profile);
              co_return true;
            }(),
            30s);
      } catch (const std::exception&) {
      }
      for (auto until = Clock::now() + 10s; merxel::profile_pid(profile) && Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      if (merxel::profile_pid(profile)) merxel::kill_profile(profile);
    });
  }
  for (auto& t : stops) t.join();
}

// What the clients saw, merged.
struct Tally {
  std::mutex mutex;
  std::map<std::string, std::vector<double>> ms;             // measured answers by command
  std::map<std::string, std::map<std::string, int>> errors;  // command → error text → count
  long calls = 0;
};

void client(int index, std::uint16_t serve_port, const std::vector<Environment>& envs,
            std::int64_t platform_id, Clock::time_point measure_from, Clock::time_point end,
            Tally& tally) {
  std::mt19937 random(static_cast<unsigned>(index) * 7919u + 17u);
  // Weights of the mix: snapshots and status polls as the views issue them, list reads.
  const std::vector<std::pair<const char*, int>> mix = {{"browser_frame", 30},
                                                        {"login_status", 25},
                                                        {"list_accounts", 15},
                                                        {"list_shops", 15},
                                                        {"list_platforms", 15}};
  std::vector<int> weights;
  for (const auto& m : mix) weights.push_back(m.second);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<std::size_t> which(0, envs.size() - 1);

  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::map<std::string, int>> errors;
  long calls = 0;
  std::optional<bench::ServeConnection> serve;
  while (Clock::now() < end) {
    const std::string command = mix[pick(random)].first;
    const auto account_id = envs[which(random)].id;
    json args = json::object();
    if (command == "browser_frame") {
      args = {{"accountId", account_id}, {"quality", 45}, {"scale", 0.45}};
    } else if (command == "login_status" || command == "list_shops") {
      args = {{"accountId", account_id}};
    } else if (command == "list_accounts" && calls % 2 == 0) {
      args = {{"platformId", platform_id}};
    }
    const auto started = Clock::now();
    std::string error;
    try {
      if (!serve) serve.emplace(serve_port);
      auto [status, body] = serve->invoke(command, args);
      if (status != 200) {
        auto parsed = json::parse(body, nullptr, false);
        if (status == 400 && parsed.is_object() && parsed["error"].is_string()) {
          error = parsed["error"];
        } else {
          error = "HTTP " + std::to_string(status) + ": " + body.substr(0, 200);
        }
      }
    } catch (const std::exception& e) {
      error = std::string("transport: ") + e.what();
      serve.reset();
    }
    ++calls;
    if (!error.empty()) ++errors[command][error];
    if (started >= measure_from) {
      ms[command].push_back(bench::ms_since(started));
    }
  }
  std::lock_guard lock(tally.mutex);
  for (auto& [command, v] : ms) {
    auto& all = tally.ms[command];
    all.insert(all.end(), v.begin(), v.end());
  }
  for (auto& [command, texts] : errors) {
    for (auto& [text, n] : texts) tally.errors[command][text] += n;
  }
  tally.calls += calls;
}

int run(int seconds, int clients, int environments, std::chrono::seconds warm_up) {
  merxel::test::FixtureSite site;
  merxel::test::TempDir data;
  const auto platform_id =
      bench::add_bench_platform(data.path(), site.base(), site.login_url(), site.home_url());
  bench::ServeProcess serve(data.path());

  // Profiles are known before any browser can start, so a failed set-up still stops them.
  std::vector<std::string> profiles;
  struct Stop {
    std::uint16_t port;
    std::vector<std::string>& profiles;
    ~Stop() { stop_browsers(port, profiles); }
  } stop{serve.port(), profiles};

  const auto set_up = Clock::now();
  std::vector<Environment> envs(static_cast<std::size_t>(environments));
  std::vector<std::string> failures(envs.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < envs.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          envs[i] = sign_in(serve.port(), platform_id, static_cast<int>(i));
        } catch (const std::exception& e) {
          failures[i] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  {
    bench::ServeConnection listing(serve.port());
    for (const auto& a : listing.ok("list_accounts", json::object()))
      profiles.push_back(a["profile_path"]);
  }
  for (const auto& f : failures) {
    if (!f.empty()) throw std::runtime_error("setting up an environment: " + f);
  }
  std::printf("load: %d environments signed in through the commands in %.1f s (shop %s)\n",
              environments, bench::ms_since(set_up) / 1000.0, envs[0].shop.c_str());
  std::fflush(stdout);

  Tally tally;
  const auto start = Clock::now();
  const auto measure_from = start + warm_up;
  const auto end = measure_from + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(client, i, serve.port(), std::cref(envs), platform_id, measure_from, end,
                         std::ref(tally));
  }
  std::this_thread::sleep_until(measure_from);
  const long rss_warm = bench::rss_kib(serve.pid());
  long rss_peak = rss_warm;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    rss_peak = std::max(rss_peak, bench::rss_kib(serve.pid()));
  }
  for (auto& t : threads) t.join();
  const long rss_end = bench::rss_kib(serve.pid());
  rss_peak = std::max(rss_peak, rss_end);

  std::printf(
      "load: %d clients, %d environments, %d s after a %lld s warm-up: %ld calls (%.0f/s)\n",
      clients, environments, seconds, static_cast<long long>(warm_up.count()), tally.calls,
      static_cast<double>(tally.calls) / static_cast<double>(seconds + warm_up.count()));
  std::printf("  %-16s %8s %8s %10s %10s\n", "command", "answers", "errors", "p50 ms", "p99 ms");
  for (const auto& [command, v] : tally.ms) {
    int errs = 0;
    for (const auto& [text, n] : tally.errors[command]) errs += n;
    const double p50 = bench::percentile(v, 0.5), p99 = bench::percentile(v, 0.99);
    std::printf("  %-16s %8zu %8d %10.1f %10.1f\n", command.c_str(), v.size(), errs, p50, p99);
  }
  long specified = 0, unexpected = 0;
  for (const auto& [command, texts] : tally.errors) {
    for (const auto& [text, n] : texts) {
      const bool ok = specified_under_load(text);
      (ok ? specified : unexpected) += n;
      std::printf("  error %s %6d x %s%s\n", command.c_str(), n, text.c_str(),
                  ok ? "" : "   <- not a specified error");
    }
  }
  const double warm_mib = rss_warm / 1024.0, end_mib = rss_end / 1024.0;
  const double growth = rss_warm > 0 ? static_cast<double>(rss_end) / rss_warm : 0.0;
  std::printf(
      "  merxel resident memory: after warm-up %.1f MiB, at the end %.1f MiB (peak %.1f),"
      " end/warm-up %.2f (goal <= 1.10)\n",
      warm_mib, end_mib, rss_peak / 1024.0, growth);

  for (const auto& [command, v] : tally.ms) {
    const double p50 = bench::percentile(v, 0.5), p99 = bench::percentile(v, 0.99);
    bench::bench_row("load: " + command + " p99", bench::fixed(p99, 1) + " ms",
                     "its p50 " + bench::fixed(p50, 1) + " ms", bench::fixed(p99 / p50), "none",
                     "-");
  }
  bench::bench_row(
      "load: errors not specified", std::to_string(unexpected),
      std::to_string(tally.calls) + " calls, " + std::to_string(specified) + " specified errors",
      bench::fixed(static_cast<double>(unexpected) / tally.calls, 4), "0",
      bench::met(unexpected == 0));
  bench::bench_row("load: merxel RSS at the end", bench::fixed(end_mib, 1) + " MiB",
                   "after warm-up " + bench::fixed(warm_mib, 1) + " MiB", bench::fixed(growth),
                   "<= 1.10", bench::met(growth <= 1.10));
  return unexpected == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::own_descendants(std::chrono::minutes(10), std::chrono::minutes(4));
  const bool small = bench::smoke();
  const int seconds = small ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int clients = small ? 4 : argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  const int environments = small ? 1 : argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  try {
    return run(seconds, clients, environments, small ? 1s : 5s);
  } catch (const std::exception& e) {
    bench::die(e.what());
  }
}
