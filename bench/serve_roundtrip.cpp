// A command's round trip through serve mode (`list_platforms`) against the same server's bare
// answer (a request it refuses without running anything), alternated on one keep-alive
// connection so both see the same machine load. Prints p50/p99 of each and their ratio, then the
// same with 60 strangers holding connections open that never finish their header (each one
// reconnecting as soon as the server drops it), which must not slow the page down.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace merxel::bench;

namespace {

// `count` connections that send half a header and wait; each one the server closes (its
// header deadline) is opened again at once. Runs on a thread of its own until destroyed.
class Strangers {
 public:
  Strangers(std::uint16_t port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) open_one();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Strangers() {
    io_.stop();
    thread_.join();
  }

 private:
  void open_one() {
    auto stream = std::make_shared<beast::tcp_stream>(io_);
    stream->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
        [this, stream](beast::error_code ec) {
          if (ec) return open_one();
          static const std::string half = "POST /invoke/list_platforms HTTP/1.1\r\nHo";
          asio::async_write(
              *stream, asio::buffer(half),
              [this, stream](beast::error_code, std::size_t) { wait_for_close(stream); });
        });
  }
  void wait_for_close(std::shared_ptr<beast::tcp_stream> stream) {
    auto buf = std::make_shared<std::array<char, 512>>();
    stream->async_read_some(asio::buffer(*buf),
                            [this, stream, buf](beast::error_code ec, std::size_t) {
                              if (ec) return open_one();
                              wait_for_close(stream);
                            });
  }

  std::uint16_t port_;
  asio::io_context io_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  own_descendants(std::chrono::minutes(5), std::chrono::minutes(2));
  int calls = argc > 1 ? std::atoi(argv[1]) : smoke() ? 50 : 2000;
  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  ServeProcess serve(dir);
  const auto port = serve.port();

  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({asio::ip::make_address("127.0.0.1"), port});
  beast::flat_buffer buffer;
  auto once = [&](http::verb verb, const char* target, bool auth) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (auth) req.set(http::field::authorization, std::string("Bearer ") + kServeToken);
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
  std::vector<double> crowded_command, crowded_bare;
  {
    Strangers strangers(port, 60);
    for (int i = 0; i < 200; ++i) once(http::verb::post, "/invoke/list_platforms", true);
    for (int i = 0; i < calls; ++i) {
      crowded_command.push_back(once(http::verb::post, "/invoke/list_platforms", true));
      crowded_bare.push_back(once(http::verb::get, "/bench-no-such-path", false));
    }
  }
  serve.stop();
  std::filesystem::remove_all(dir);

  double c50 = percentile(command, 0.5), c99 = percentile(command, 0.99);
  double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
  std::printf("serve round trip over %d calls each (microseconds)\n", calls);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "list_platforms command", c50, c99);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "bare answer (same server)", b50, b99);
  std::printf("  ratio command/bare          p50 %8.2f  p99 %8.2f   (goal: p50 <= 1.50)\n",
              c50 / b50, c99 / b99);
  bench_row("list_platforms round trip p50", fixed(c50, 1) + " us",
            "bare answer " + fixed(b50, 1) + " us", fixed(c50 / b50), "<= 1.50",
            met(c50 / b50 <= 1.5));
  double s50 = percentile(crowded_command, 0.5), s99 = percentile(crowded_command, 0.99);
  double sb50 = percentile(crowded_bare, 0.5);
  std::printf("  %-28s p50 %8.1f  p99 %8.1f\n", "with 60 stalled strangers", s50, s99);
  std::printf("  ratio crowded/bare          p50 %8.2f   (goal: p50 <= 1.50; bare alone %.2f)\n",
              s50 / b50, sb50 / b50);
  bench_row("list_platforms p50, 60 stalled strangers", fixed(s50, 1) + " us",
            "bare answer " + fixed(b50, 1) + " us", fixed(s50 / b50), "<= 1.50",
            met(s50 / b50 <= 1.5));
  bench_row("list_platforms round trip p99", fixed(c99, 1) + " us",
            "bare answer " + fixed(b99, 1) + " us", fixed(c99 / b99), "none", "-");
  return 0;
}
