// The health rounds watching the accounts' exits through real proxies: an exit whose address
// moves is told once, a proxy that stops is told down and then back, and what the rounds learnt
// is there for the accounts view. The password goes through the real keychain.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "browser/environment_supervisor.hpp"
#include "browser/health_monitor.hpp"
#include "common/task_group.hpp"
#include "proxy/account_proxies.hpp"
#include "store/sqlite_store.hpp"
#include "store/user_settings.hpp"
#include "support/cdp_run.hpp"
#include "support/loopback_site.hpp"
#include "support/proxy_servers.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kExitUser = "shopkeeper";
constexpr const char* kExitPassword = "exit-Pw-7";

Poisonable<SqliteStore> open_store(const std::filesystem::path& file) {
  auto s = SqliteStore::open(file.string());
  if (!s || !s->migrate() || !s->seed()) throw std::runtime_error("store did not open");
  return Poisonable<SqliteStore>(std::move(*s));
}

class ExitHealth : public ::testing::Test {
 protected:
  ExitHealth() {
    auto s = store.lock();
    EXPECT_TRUE(write_text_setting(**s, kEgressCheckUrlKey, site.base() + "/ip"));
    for (const char* label : {"proxied", "direct"}) {
      auto a = (*s)->create_account(1, label, (tmp.path() / label).string());
      EXPECT_TRUE(a);
      ids.push_back(a->id);
    }
  }
  ~ExitHealth() override { (void)proxies.set(ids[0], std::nullopt); }

  void set_proxy(std::uint16_t port) {
    auto set = proxies.set(ids[0], ProxyChange{.fields = {.scheme = "http",
                                                          .host = "127.0.0.1",
                                                          .port = port,
                                                          .username = kExitUser,
                                                          .password = kExitPassword},
                                               .password = PasswordChange::Replace});
    ASSERT_TRUE(set) << set.error().display();
  }
  void round() {
    test::run_co([this]() -> asio::awaitable<bool> {
      co_await monitor.round();
      co_return true;
    }());
  }
  // The changes told since the last call.
  std::vector<HealthChange> told() {
    std::lock_guard lock(mutex);
    return std::exchange(changes, {});
  }
  std::unique_ptr<test::ProxyServer> proxy(const std::string& exit, std::uint16_t port = 0) {
    return test::ProxyServer::tinyproxy(proxy_dir.path(), {{kExitUser, kExitPassword}}, exit, {},
                                        port);
  }

  test::TempDir tmp;
  test::TempDir proxy_dir;
  test::LoopbackSite site{test::LoopbackSite::caller_address};
  Poisonable<SqliteStore> store = open_store(tmp.path() / "merxel.db");
  AccountProxies proxies{store, ProxyPasswords{}};
  // No browser is started here: the host's tasks never run.
  boost::asio::io_context unused;
  TaskGroup tasks{unused.get_executor()};
  ChromiumHost host{store, tasks, proxies};
  EnvironmentSupervisor environments{store, host};
  std::mutex mutex;
  std::vector<HealthChange> changes;
  HealthMonitor monitor{
      store, environments,
      HealthMonitorOptions{.interval = [] { return std::chrono::milliseconds(1h); },
                           .notify =
                               [this](const HealthChange& c) {
                                 std::lock_guard lock(mutex);
                                 changes.push_back(c);
                               },
                           .proxies = &proxies}};
  std::vector<std::int64_t> ids;
};

// The same proxy started again on the same port but leaving from another address: one change,
// naming both addresses, once two checks agree; the unproxied account is never checked.
TEST_F(ExitHealth, AnExitThatMovesIsToldOnceWithBothAddresses) {
  auto first = proxy("127.0.0.2");
  const std::uint16_t port = first->port();
  ASSERT_NO_FATAL_FAILURE(set_proxy(port));

  round();
  auto learnt = monitor.exit_of(ids[0]);
  ASSERT_TRUE(learnt);
  EXPECT_EQ(learnt->address, "127.0.0.2");
  EXPECT_EQ(learnt->state, ExitState::Up);
  EXPECT_FALSE(monitor.exit_of(ids[1])) << "an account without a proxy has no exit to check";
  round();
  EXPECT_TRUE(told().empty()) << "the first address is learnt, not news";

  first->stop();
  first.reset();
  auto moved = proxy("127.0.0.4", port);
  round();
  EXPECT_TRUE(told().empty()) << "one check is not yet a change";
  EXPECT_EQ(monitor.exit_of(ids[0])->address, "127.0.0.2") << "shown as agreed until confirmed";
  round();
  auto news = told();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].kind, HealthKind::ExitChanged);
  EXPECT_EQ(news[0].account_id, ids[0]);
  EXPECT_EQ(news[0].previous_exit_address, "127.0.0.2");
  EXPECT_EQ(news[0].exit_address, "127.0.0.4");
  EXPECT_NE(news[0].note.find("127.0.0.2 → 127.0.0.4"), std::string::npos) << news[0].note;
  EXPECT_EQ(monitor.exit_of(ids[0])->address, "127.0.0.4");
  round();
  round();
  EXPECT_TRUE(told().empty()) << "told once per change";
}

// A proxy that stops is down after two failed checks, and back once it answers again; the
// address it had is still shown while it is down.
TEST_F(ExitHealth, AProxyThatStopsIsDownAndThenBack) {
  auto server = proxy("127.0.0.2");
  const std::uint16_t port = server->port();
  ASSERT_NO_FATAL_FAILURE(set_proxy(port));
  round();
  round();
  ASSERT_TRUE(told().empty());

  server->stop();
  server.reset();
  round();
  EXPECT_TRUE(told().empty()) << "one failed check is no outage";
  round();
  auto news = told();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].kind, HealthKind::ExitDown);
  EXPECT_TRUE(news[0].note.starts_with(kExitDownNote)) << news[0].note;
  EXPECT_NE(news[0].note.find("连不上代理服务器"), std::string::npos) << news[0].note;
  auto down = monitor.exit_of(ids[0]);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->state, ExitState::Down);
  EXPECT_EQ(down->address, "127.0.0.2");
  round();
  EXPECT_TRUE(told().empty()) << "down is told once";

  server = proxy("127.0.0.2", port);
  round();
  round();
  news = told();
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].kind, HealthKind::ExitBack);
  EXPECT_EQ(news[0].exit_address, "127.0.0.2");
  EXPECT_EQ(monitor.exit_of(ids[0])->state, ExitState::Up);
}

// A proxy the user replaces starts afresh: its other address is not news of the old one, and a
// removed proxy leaves nothing to show.
TEST_F(ExitHealth, AReplacedOrRemovedProxyIsNotAChangeOfTheOldOne) {
  auto first = proxy("127.0.0.2");
  ASSERT_NO_FATAL_FAILURE(set_proxy(first->port()));
  round();
  round();
  test::TempDir other_dir;
  auto other =
      test::ProxyServer::tinyproxy(other_dir.path(), {{kExitUser, kExitPassword}}, "127.0.0.5");
  ASSERT_NO_FATAL_FAILURE(set_proxy(other->port()));
  round();
  EXPECT_EQ(monitor.exit_of(ids[0])->address, "127.0.0.5");
  round();
  EXPECT_TRUE(told().empty());

  ASSERT_TRUE(proxies.set(ids[0], std::nullopt));
  round();
  EXPECT_FALSE(monitor.exit_of(ids[0]));
}

}  // namespace
}  // namespace merxel
