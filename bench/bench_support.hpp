#pragma once
// What the benchmarks share: the ownership of every process they start (owned.hpp), figures,
// child processes, `merxel serve` and a connection to it, a data directory with a platform of
// the benchmark's own, and the machine-readable row bench/run collects into its table.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "owned.hpp"
#include "store/sqlite_store.hpp"
#include "support/fixture_platform.hpp"
#include "support/view_browser.hpp"

extern char** environ;

namespace merxel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

// One row of bench/run's table: what was measured, the figure, what it is compared with, the
// ratio of the two, the goal and whether it is met ("yes", "no", or "-" for a baseline).
// Fields are plain ASCII so the table lines up.
inline void bench_row(const std::string& what, const std::string& figure,
                      const std::string& compared, const std::string& ratio,
                      const std::string& goal, const std::string& met) {
  std::printf("BENCH_ROW|%s|%s|%s|%s|%s|%s\n", what.c_str(), figure.c_str(), compared.c_str(),
              ratio.c_str(), goal.c_str(), met.c_str());
  std::fflush(stdout);
}

// One line of a distribution: p50, p90 and p99 after its label.
inline void print_percentiles(const std::string& what, const std::vector<double>& v) {
  std::printf("  %-46s p50 %7.2f  p90 %7.2f  p99 %7.2f\n", what.c_str(), percentile(v, 0.5),
              percentile(v, 0.9), percentile(v, 0.99));
}

// A headless Chromium on `url`, started as the application starts an environment.
inline void start_view_browser(std::optional<merxel::test::ViewBrowser>& browser,
                               const std::string& url) {
  try {
    browser.emplace(url);
  } catch (const std::exception& e) {
    die(std::string("no headless Chromium: ") + e.what() +
        " (as root, run under scripts/test-env so Chromium gets --no-sandbox)");
  }
}

inline std::string met(bool reached) {
  return reached ? "yes" : "no";
}

// A number with a fixed count of decimals, for the table.
inline std::string fixed(double value, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
inline long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A child process with its standard input and output on pipes.
struct Child {
  pid_t pid = 0;
  FILE* in = nullptr;
  FILE* out = nullptr;

  static Child spawn(std::vector<std::string> argv, std::vector<std::string> extra_env = {}) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    for (int fd : {to[0], to[1], from[0], from[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : extra_env) env.push_back(e.data());
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(nullptr);
    Child c;
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) {
      die("cannot start " + argv[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    c.in = ::fdopen(to[1], "w");
    c.out = ::fdopen(from[0], "r");
    return c;
  }
  std::string line() {
    std::string s;
    for (int ch; (ch = std::fgetc(out)) != EOF && ch != '\n';) s += static_cast<char>(ch);
    return s;
  }
  void say(const std::string& s) {
    std::fputs((s + "\n").c_str(), in);
    std::fflush(in);
  }
  void end() {
    if (in) std::fclose(in);
    in = nullptr;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = 0;
    if (out) std::fclose(out);
    out = nullptr;
  }
};

// A fresh data directory's database, migrated and seeded, with one platform of the
// benchmark's own whose pages the benchmark serves; returns the platform's id.
inline std::int64_t add_bench_platform(const std::filesystem::path& dir, const std::string& site,
                                       const std::string& login_url, const std::string& home_url) {
  auto store = merxel::SqliteStore::open((dir / "merxel.db").string());
  if (!store || !store->migrate() || !store->seed()) die("cannot prepare the database");
  auto id =
      merxel::test::add_fixture_platform(*store, {site, login_url, home_url}, "bench", "基准平台");
  if (!id) die("cannot add the platform: " + id.error().display());
  return *id;
}

// One account on the platform whose environment is the benchmark's browser: the account's
// profile is the browser's, as the commands take a stored port only from the browser that named
// it in the account's own profile. Its id.
inline std::int64_t add_bench_account(const std::filesystem::path& dir, std::int64_t platform_id,
                                      const std::string& profile, std::uint16_t port) {
  auto store = merxel::SqliteStore::open((dir / "merxel.db").string());
  if (!store) die("cannot open the database");
  auto account = store->create_account(platform_id, "bench", profile);
  if (!account || !store->set_debug_port(account->id, port)) die("cannot add the account");
  return account->id;
}

constexpr const char* kServeToken = "bench";

// `merxel serve` on its own data directory, stopped (SIGTERM, reaped) with the object.
class ServeProcess {
 public:
  explicit ServeProcess(const std::filesystem::path& dir, std::vector<std::string> env = {}) {
    env.push_back("MERXEL_DATA_DIR=" + dir.string());
    env.push_back(std::string("MERXEL_SERVE_TOKEN=") + kServeToken);
    child_ = Child::spawn({MERXEL_BIN, "serve"}, std::move(env));
    std::string url = child_.line();
    auto at = url.find("127.0.0.1:");
    if (at == std::string::npos) die("serve printed no address: " + url);
    port_ = static_cast<std::uint16_t>(std::atoi(url.c_str() + at + 10));
  }
  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid; }
  void stop() { child_.end(); }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// One keep-alive connection to serve mode, opened by the first call: the server closes a
// connection that sends no request within its header time-out (10 s), and a benchmark may
// prepare for longer than that after making this object. Every exchange is bounded; a transport
// failure or an exchange past its bound throws boost::system::system_error, a failed `ok` call
// std::runtime_error. A connection the server closed while it stood open between calls is
// opened again once, as any HTTP client does with a kept-alive connection.
class ServeConnection {
 public:
  explicit ServeConnection(std::uint16_t port) : port_(port) {}

  // One command; its status and body.
  std::pair<int, std::string> invoke(const std::string& command, const nlohmann::json& args,
                                     std::chrono::seconds bound = std::chrono::seconds(60)) {
    Request req{boost::beast::http::verb::post, "/invoke/" + command, 11};
    req.set(boost::beast::http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(boost::beast::http::field::authorization, std::string("Bearer ") + kServeToken);
    req.keep_alive(true);
    req.body() = args.dump();
    req.prepare_payload();
    Response res;
    const bool stood_open = stream_.socket().is_open();
    if (!stood_open) connect();
    auto failed = exchange(req, res, bound);
    if (failed && stood_open && closed_while_idle(failed)) {
      connect();
      failed = exchange(req, res, bound);
    }
    if (failed) {
      stream_.close();
      throw boost::system::system_error(failed, command);
    }
    return {res.result_int(), std::move(res.body())};
  }

  // A command that must succeed: its parsed result.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args) {
    auto [status, body] = invoke(command, args);
    if (status != 200) {
      throw std::runtime_error(command + " answered " + std::to_string(status) + ": " + body);
    }
    return nlohmann::json::parse(body);
  }

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void connect() {
    stream_.close();
    buffer_.clear();
    stream_.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  }

  static bool closed_while_idle(boost::system::error_code failed) {
    namespace error = boost::asio::error;
    return failed == boost::beast::http::error::end_of_stream || failed == error::eof ||
           failed == error::connection_reset || failed == error::broken_pipe;
  }

  boost::system::error_code exchange(Request& req, Response& res, std::chrono::seconds bound) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::system::error_code failed;
    stream_.expires_after(bound);
    http::async_write(stream_, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        failed = ec;
        return;
      }
      http::async_read(stream_, buffer_, parser,
                       [&](boost::system::error_code ec2, std::size_t) { failed = ec2; });
    });
    io_.restart();
    io_.run();
    if (!failed) res = parser.release();
    return failed;
  }

  std::uint16_t port_;
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_{io_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace merxel::bench
