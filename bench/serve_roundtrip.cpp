// A command's round trip through serve mode (`list_platforms`) against the same server's bare
// answer (a request it refuses without running anything), alternated on one keep-alive
// connection so both see the same machine load. Prints p50/p99 of each and their ratio.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string data_env = "MERXEL_DATA_DIR=" + dir;
  std::string token_env = "MERXEL_SERVE_TOKEN=bench";
  std::vector<char*> envp = {data_env.data(), token_env.data()};
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char serve[] = "serve";
  char bin[] = MERXEL_BIN;
  char* argv_child[] = {bin, serve, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, bin, &fa, nullptr, argv_child, envp.data()) != 0) return 1;
  ::close(out[1]);
  std::string line;
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) line += c;
  auto start = line.find("127.0.0.1:") + 10;
  auto port = static_cast<unsigned short>(std::atoi(line.c_str() + start));

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::flat_buffer buffer;
  auto once = [&](http::verb verb, const char* target, bool auth) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (auth) req.set(http::field::authorization, "Bearer bench");
    req.keep_alive(true);
    req.prepare_payload();
    auto t0 = Clock::now();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  };

  for (int i = 0; i < 200; ++i) {  // warm-up
    once(http::verb::post, "/invoke/list_platforms", true);
    once(http::verb::get, "/bench-no-such-path", false);
  }
  std::vector<double> command, bare;
  for (int i = 0; i < calls; ++i) {
    command.push_back(once(http::verb::post, "/invoke/list_platforms", true));
    bare.push_back(once(http::verb::get, "/bench-no-such-path", false));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);

  double c50 = percentile(command, 0.5), c99 = percentile(command, 0.99);
  double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
  std::printf("serve round trip over %d calls each (microseconds)\n", calls);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "list_platforms command", c50, c99);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "bare answer (same server)", b50, b99);
  std::printf("  ratio command/bare          p50 %8.2f  p99 %8.2f   (goal: p50 <= 1.50)\n",
              c50 / b50, c99 / b99);
  return 0;
}
