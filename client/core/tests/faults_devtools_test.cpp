// A DevTools port that lists a page whose WebSocket address fails in one of the ways a real
// browser cannot be made to: it never speaks, it speaks plain HTTP or garbage, or it ends the
// connection right after the opening handshake. Every page operation ends with its own text
// within its bound and gives back every descriptor it opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/pages.hpp"
#include "browser/probe.hpp"
#include "browser/screencast.hpp"
#include "browser/snapshot.hpp"
#include "support/cdp_fake_devtools.hpp"
#include "support/cdp_run.hpp"
#include "support/faults_closing_ws.hpp"
#include "support/faults_probe.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::ClosingWebSocket;
using test::FakeDevTools;
using test::run_co;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "shop.test";

std::string text_of(const Status& s) {
  return s ? "ok" : s.error().display();
}
template <typename T>
std::string text_of(const Result<T>& r) {
  return r ? "ok" : r.error().display();
}

// Waits (bounded) until this process holds no more descriptors than `baseline`.
std::size_t fds_settle(std::size_t baseline) {
  auto until = Clock::now() + 3s;
  auto n = test::open_fds().size();
  while (n > baseline && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    n = test::open_fds().size();
  }
  return n;
}

TEST(DevToolsFaults, APageAddressThatFailsEndsEveryOperationWithItsTextInTime) {
  struct Case {
    const char* name;
    // The peer behind the page's WebSocket address; its address.
    std::function<std::string()> peer;
    // The texts allowed: whole, or only their beginning when they end in ": ".
    std::vector<std::string> texts;
    std::chrono::milliseconds at_least, below;
  };
  std::unique_ptr<FakeDevTools> not_devtools;
  std::unique_ptr<ClosingWebSocket> closing;
  auto fake_in = [&](FakeDevTools::Mode mode) {
    return [&, mode] {
      not_devtools = std::make_unique<FakeDevTools>();
      not_devtools->set_mode(mode);
      return not_devtools->ws_url();
    };
  };
  auto closing_by = [&](ClosingWebSocket::How how) {
    return [&, how] {
      closing = std::make_unique<ClosingWebSocket>(how);
      return closing->ws_url();
    };
  };
  // Each peer listens on a port of its own, not the one whose page list named it: the address is
  // refused before any connection, whatever the peer would have done.
  const std::vector<std::string> refused = {"浏览器环境错误: 没有可用的页面"};
  const Case cases[] = {
      {"accepts and never speaks", fake_in(FakeDevTools::Mode::Silent), refused, 0ms, 2s},
      {"plain HTTP", fake_in(FakeDevTools::Mode::PlainHttp), refused, 0ms, 2s},
      {"garbage", fake_in(FakeDevTools::Mode::Garbage), refused, 0ms, 2s},
      {"closes right after the handshake", closing_by(ClosingWebSocket::How::CloseFrame), refused,
       0ms, 2s},
      {"drops right after the handshake", closing_by(ClosingWebSocket::How::Drop), refused, 0ms,
       2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevTools port;
    port.set_json_list("[" + test::page_entry("https://shop.test/home", "Home", c.peer()) + "]");
    const auto baseline = test::open_fds().size();

    int frames = 0;
    auto picture = [&]() -> asio::awaitable<std::string> {
      co_return text_of(co_await snapshot(port.port(), kHost, 72, 0.45));
    };
    auto probe = [&]() -> asio::awaitable<std::string> {
      co_return text_of(co_await probe_identity(kHost, port.port()));
    };
    // Nothing ever cancels the stream: it has to end by itself.
    auto stream = [&]() -> asio::awaitable<std::string> {
      co_return text_of(
          co_await screencast(port.port(), kHost, {}, [&](std::string_view) { ++frames; }));
    };
    auto address = [&]() -> asio::awaitable<std::string> {
      co_return (co_await current_url(kHost, port.port())).value_or("nothing");
    };
    const auto started = Clock::now();
    auto [shot, probed, streamed, shown] =
        run_co(asio::awaitable<std::tuple<std::string, std::string, std::string, std::string>>(
                   picture() && probe() && stream() && address()),
               20s);
    const auto took = Clock::now() - started;

    for (const auto& [operation, text] :
         {std::pair("snapshot", shot), {"probe", probed}, {"screencast", streamed}}) {
      EXPECT_TRUE(std::ranges::any_of(c.texts,
                                      [&](const std::string& allowed) {
                                        return allowed.ends_with(": ")
                                                   ? text.starts_with(allowed) &&
                                                         text.size() > allowed.size()
                                                   : text == allowed;
                                      }))
          << operation << ": " << text;
    }
    EXPECT_EQ(shown, "nothing");
    EXPECT_EQ(frames, 0);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_LE(fds_settle(baseline), baseline) << test::describe(test::open_fds());
    if (closing) {
      EXPECT_EQ(closing->handshakes(), 0);
    }
    closing.reset();
    not_devtools.reset();
  }
}

}  // namespace
}  // namespace merxel
