// Faults with real parts under the commands: the database held by another process, the identity
// service failing in the middle of a sign-in, the data directory turning read-only while the
// application runs. Each must end in the command's own error text within its bound, with
// nothing lost, no descriptor left open and no child left unreaped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/file_token_store.hpp"
#include "auth/instant.hpp"
#include "store/sqlite_store.hpp"
#include "support/auth_identity_dev.hpp"
#include "support/auth_loopback_server.hpp"
#include "support/auth_process.hpp"
#include "support/faults_probe.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/served_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

extern char** environ;

namespace merxel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::ScopedEnv;

using test::outcome_of;

std::vector<std::string> labels_in(const fs::path& db) {
  auto store = SqliteStore::open(db.string());
  EXPECT_TRUE(store) << store.error().display();
  std::vector<std::string> out;
  if (!store) return out;
  auto accounts = store->list_accounts(std::nullopt);
  EXPECT_TRUE(accounts) << accounts.error().display();
  if (accounts) {
    for (const auto& a : *accounts) out.push_back(a.label);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string integrity_of(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return result;
}

// The sqlite3 shell as a second process on the same database: it reads statements from a pipe,
// so the test decides when it takes the write lock; it is killed and reaped at the end.
class OtherWriter {
 public:
  explicit OtherWriter(const fs::path& db, const fs::path& output) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string file = db.string();
    char* argv[] = {const_cast<char*>("sqlite3"), file.data(), nullptr};
    int rc = posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    to_shell_ = in[1];
    if (rc != 0) {
      ::close(to_shell_);
      throw std::runtime_error(std::string("cannot start sqlite3: ") + std::strerror(rc));
    }
  }
  ~OtherWriter() { kill(); }

  void send(const std::string& statements) {
    ASSERT_EQ(::write(to_shell_, statements.data(), statements.size()),
              static_cast<ssize_t>(statements.size()));
  }
  // SIGKILL in the middle of whatever it holds; the lock dies with it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(to_shell_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_shell_ = -1;
};

// True once another connection holds the write lock: an immediate write transaction of ours
// is refused at once.
bool write_lock_taken(const fs::path& db) {
  sqlite3* handle = nullptr;
  bool taken = false;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    int rc = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    taken = rc == SQLITE_BUSY;
    if (rc == SQLITE_OK) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close(handle);
  return taken;
}

TEST(StoreFaults, DatabaseLockedByAnotherProcessPastTheBusyTimeout) {
  test::TempDir logs;
  test::TestApp app;
  const fs::path db = app.data_dir() / "merxel.db";
  auto first = app.call("create_account", {{"platformId", 1}, {"label", "first"}});
  ASSERT_TRUE(first) << outcome_of(first);
  const std::int64_t account = (*first)["id"];
  // SQLite keeps the descriptor of a closed connection open while another connection of the
  // process holds a lock on the same file, and reuses it for the next one: the test's own
  // connections take theirs before the count.
  (void)write_lock_taken(db);
  (void)integrity_of(db);
  (void)labels_in(db);
  const auto fds_before = test::open_fds();

  OtherWriter other(db, logs / "sqlite3.txt");
  // The other process writes a row and keeps its transaction open.
  other.send(
      "BEGIN EXCLUSIVE;\nINSERT INTO accounts (tenant_id, platform_id, label, "
      "collect_enabled, state) VALUES (0, 1, 'never committed', 1, 'need_login');\n");
  auto wait_until = Clock::now() + 10s;
  while (!write_lock_taken(db) && Clock::now() < wait_until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(write_lock_taken(db)) << "the sqlite3 shell did not take the lock";

  struct Case {
    const char* command;
    json args;
  };
  const Case writes[] = {
      {"create_account", {{"platformId", 1}, {"label", "while locked"}}},
      {"finish_login", {{"accountId", account}, {"shopName", "locked shop"}}},
  };
  for (const auto& c : writes) {
    auto started = Clock::now();
    auto reply = app.call(c.command, c.args, 15s);
    auto took = Clock::now() - started;
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error().message, "存储错误: database is locked") << c.command;
    // The store waited out its busy time-out of 5 s, and not much longer.
    EXPECT_GE(took, 4900ms) << c.command;
    EXPECT_LT(took, 8s) << c.command;
  }
  // Readers are not held up by another process's write transaction.
  auto started = Clock::now();
  auto listed = app.call("list_accounts");
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_TRUE(listed) << outcome_of(listed);
  EXPECT_EQ(listed->size(), 1u);

  other.kill();
  auto after = app.call("create_account", {{"platformId", 1}, {"label", "after"}});
  ASSERT_TRUE(after) << outcome_of(after);
  auto shop = app.call("finish_login", {{"accountId", account}, {"shopName", "after shop"}});
  ASSERT_TRUE(shop) << outcome_of(shop);

  EXPECT_EQ(labels_in(db), (std::vector<std::string>{"after", "after shop"}));
  auto shops = app.call("list_shops", {{"accountId", account}});
  ASSERT_TRUE(shops) << outcome_of(shops);
  ASSERT_EQ(shops->size(), 1u);
  EXPECT_EQ((*shops)[0]["shop_name"], "after shop");
  EXPECT_EQ(integrity_of(db), "ok");
  EXPECT_EQ(test::open_fds(), fds_before);
  EXPECT_TRUE(test::child_processes().empty()) << test::describe(test::child_processes());
}

Tokens stored_session(bool access_expired) {
  const char* access_until = access_expired ? "2020-01-01T00:00:00Z" : "2099-01-01T00:00:00Z";
  return Tokens{.access = "stored-access",
                .refresh = "stored-refresh",
                .access_expires_at = parse_rfc3339(access_until).value(),
                .refresh_expires_at = parse_rfc3339("2099-02-01T00:00:00Z").value(),
                .client_id = "va-zudi",
                .user = {.id = "u1", .email = "owner@example.cn"}};
}

// What the three commands that reach the service answered, and in how long.
struct SignInReplies {
  Reply send, login, restore;
  Clock::duration slowest{};
};

SignInReplies run_sign_in_commands(test::TestApp& app, bool together) {
  auto timed = [&app](const char* name, json args) {
    auto started = Clock::now();
    Reply r = app.call(name, std::move(args), 60s);
    return std::pair(std::move(r), Clock::now() - started);
  };
  auto send = [&] { return timed("auth_send_code", {{"email", "owner@example.cn"}}); };
  auto login = [&] {
    return timed("auth_login", {{"email", "owner@example.cn"}, {"code", "123456"}});
  };
  auto restore = [&] { return timed("auth_restore", json::object()); };
  const auto policy = together ? std::launch::async : std::launch::deferred;
  auto a = std::async(policy, send);
  auto b = std::async(policy, login);
  auto c = std::async(policy, restore);
  auto [sr, st] = a.get();
  auto [lr, lt] = b.get();
  auto [rr, rt] = c.get();
  return {std::move(sr), std::move(lr), std::move(rr), std::max({st, lt, rt})};
}

// The service stalls past the 20 s time-out, answers 500 with a page of HTML, or breaks its
// answer off mid-body. The sign-in commands end with their own error texts; the stored session
// survives every failure that is not an answer of the service.
TEST(IdentityFaults, SignInCommandsAgainstAFailingService) {
  test::LoopbackServer stall(test::LoopbackServer::Mode::Stall);
  test::LoopbackServer html(
      test::LoopbackServer::Mode::Respond,
      test::LoopbackServer::response("500 Internal Server Error", "text/html; charset=utf-8",
                                     "<html><body><h1>500</h1>upstream failed</body></html>"));
  test::LoopbackServer cut(
      test::LoopbackServer::Mode::CutOff,
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 300\r\n\r\n"
      R"({"access":"new-access","refresh":"new-ref)");
  struct Case {
    const char* what;
    std::string url;
    // The three commands at once: sending a code waits out the time-out alongside; sign-in
    // and restore take turns (the session is theirs one at a time), each bounded by it.
    bool together;
    std::string send_error, login_error;
    std::optional<std::string> restore_error;  // nothing: restore yields null
    bool session_kept;
    Clock::duration at_least, at_most;
  };
  const std::string net = "网络错误: ";
  const Case cases[] = {
      {"stall", stall.url(), true, net, net, net, true, 39000ms, 50s},
      {"500 with HTML", html.url(), false, "平台认证失败: 平台返回 HTTP 500",
       "平台认证失败: 平台返回 HTTP 500", std::nullopt, false, 0ms, 5s},
      {"cut off mid-body", cut.url(), false, net, net, net, true, 0ms, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir data;
    FileTokenStore token_file(data / "identity-token.bin");
    ScopedEnv base("MX_PLATFORM_BASE_URL", c.url);
    test::TestApp app(data.path());
    const auto fds_before = test::open_fds();

    // A time-out is waited out once; the quick failures run three times, so that what a
    // failure leaves behind would show as growth.
    std::vector<std::string> fds_after_first;
    for (int round = 0; round < (c.together ? 1 : 3); ++round) {
      ASSERT_TRUE(token_file.save(stored_session(true)));
      auto replies = run_sign_in_commands(app, c.together);
      EXPECT_GE(replies.slowest, c.at_least);
      EXPECT_LT(replies.slowest, c.at_most);
      ASSERT_FALSE(replies.send);
      ASSERT_FALSE(replies.login);
      EXPECT_EQ(replies.send.error().message.rfind(c.send_error, 0), 0u)
          << outcome_of(replies.send);
      EXPECT_EQ(replies.login.error().message.rfind(c.login_error, 0), 0u)
          << outcome_of(replies.login);
      if (c.send_error != net) {
        EXPECT_EQ(replies.send.error().message, c.send_error);
        EXPECT_EQ(replies.login.error().message, c.login_error);
      }
      if (c.restore_error) {
        ASSERT_FALSE(replies.restore);
        EXPECT_EQ(replies.restore.error().message.rfind(*c.restore_error, 0), 0u)
            << outcome_of(replies.restore);
      } else {
        ASSERT_TRUE(replies.restore) << outcome_of(replies.restore);
        EXPECT_EQ(*replies.restore, nullptr);
      }

      auto kept = token_file.load();
      ASSERT_TRUE(kept) << kept.error().display();
      if (c.session_kept) {
        EXPECT_EQ(*kept, stored_session(true));
      } else {
        // An answer of the service other than new tokens ends the session (the refresh was
        // refused), so the store is cleared.
        EXPECT_FALSE(*kept);
      }
      // A failed sign-in leaves nothing cached.
      EXPECT_FALSE(app.state().auth->current());
      if (round == 0) fds_after_first = test::open_fds();
    }
    EXPECT_EQ(test::open_fds(), fds_after_first);
    // What the transport keeps for reuse, at most a connection and a wake-up descriptor for
    // each of its four worker threads, is all the first failure may add.
    std::vector<std::string> added;
    std::set_difference(fds_after_first.begin(), fds_after_first.end(), fds_before.begin(),
                        fds_before.end(), std::back_inserter(added));
    EXPECT_LE(added.size(), 8u) << test::describe(added);
    for (const auto& fd : added) {
      EXPECT_TRUE(fd.find("socket:") != std::string::npos ||
                  fd.find("[eventfd]") != std::string::npos)
          << fd;
    }
    // `hostname`, run for each sign-in's device label, is reaped.
    EXPECT_TRUE(test::child_processes().empty()) << test::describe(test::child_processes());
  }
}

// `merxel serve` in a mount namespace of its own, so its data directory can be covered by a
// read-only bind mount while it runs — a real read-only file system that also holds for root,
// which file modes do not stop. As a normal user the namespace comes with a user namespace.
class IsolatedServe : public test::ServeProcess {
 public:
  IsolatedServe(const fs::path& data, const std::string& identity_url, const fs::path& log)
      : ServeProcess(
            data, log,
            {.identity_url = identity_url,
             .argv = with_namespace({"sh", "-c", "mount --bind \"$0\" \"$0\" && exec \"$1\" serve",
                                     data.string(), "{merxel}"})}),
        data_(data.string()) {}

  // Whether this machine lets the test do all of it: a private mount namespace in which a
  // read-only cover over `dir` stops this user from creating a file there.
  static bool available(const fs::path& dir, const fs::path& scratch) {
    return test::run_and_wait(
               with_namespace({"sh", "-c",
                               "mount --bind \"$0\" \"$0\" && mount --bind -o ro \"$0\" \"$0\" "
                               "&& ! touch \"$0/probe\" 2>/dev/null",
                               dir.string()}),
               scratch, 10s) == 0;
  }

  // Covers the data directory with a read-only view of itself, or takes that cover away.
  bool read_only(bool on, const fs::path& scratch) {
    // The wrapper became `merxel` by exec, so the program's own child is the application.
    pid_t pid = 0;
    for (const auto& child : test::child_processes()) {
      if (child.name == "merxel") pid = child.pid;
    }
    if (pid == 0) return false;
    std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid), "-m"};
    // The user namespace refuses setgroups, so the credentials are kept as they are.
    if (::geteuid() != 0) argv.insert(argv.end(), {"-U", "--preserve-credentials"});
    if (on) {
      argv.insert(argv.end(), {"mount", "--bind", "-o", "ro", data_, data_});
    } else {
      argv.insert(argv.end(), {"umount", data_});
    }
    return test::run_and_wait(argv, scratch, 10s) == 0;
  }

 private:
  static std::vector<std::string> with_namespace(std::vector<std::string> argv) {
    std::vector<std::string> out = {"unshare", "-m", "--propagation", "private"};
    if (::geteuid() != 0) out.push_back("-r");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  std::string data_;
};

TEST(StoreFaults, DataDirectoryTurnedReadOnlyWhileRunning) {
  test::TempDir data, logs;
  if (!IsolatedServe::available(data.path(), logs / "unshare.txt")) {
    GTEST_SKIP() << "no private mount namespace with a read-only bind mount here (unshare or "
                    "mount refused), so the data directory cannot be made read-only for this user";
  }
  std::optional<Tokens> session;
  std::int64_t account = 0;
  {
    test::IdentityDev dev;
    IsolatedServe app(data.path(), dev.url(), logs / "serve.txt");
    auto [created_status, created] =
        app.invoke("create_account", {{"platformId", 1}, {"label", "before"}});
    ASSERT_EQ(created_status, 200) << created;
    account = created["id"];
    ASSERT_EQ(app.invoke("auth_send_code", {{"email", "owner@example.cn"}}).first, 200);
    auto [login_status, login] =
        app.invoke("auth_login",
                   {{"email", "owner@example.cn"}, {"code", dev.latest_code("owner@example.cn")}});
    ASSERT_EQ(login_status, 200) << login;
    session = FileTokenStore(data / "identity-token.bin").load().value();
    ASSERT_TRUE(session);

    ASSERT_TRUE(app.read_only(true, logs / "nsenter.txt"));
    const std::string erofs = std::strerror(EROFS);

    // Writing anything new under the directory fails with the operating system's reason.
    auto [made_status, made] = app.invoke("create_account", {{"platformId", 1}, {"label", "ro"}});
    EXPECT_EQ(made_status, 400);
    std::string made_error = made.value("error", "");
    EXPECT_EQ(made_error.rfind("存储错误: " + erofs, 0), 0u) << made;
    ASSERT_EQ(app.invoke("auth_send_code", {{"email", "second@example.cn"}}).first, 200);
    auto [again_status, again] = app.invoke(
        "auth_login",
        {{"email", "second@example.cn"}, {"code", dev.latest_code("second@example.cn")}});
    EXPECT_EQ(again_status, 400);
    std::string again_error = again.value("error", "");
    EXPECT_EQ(again_error.rfind("平台认证失败: 写入令牌文件失败: " + erofs, 0), 0u) << again;

    // The database was opened before: a change through it is still written and kept.
    auto [shop_status, shop] =
        app.invoke("finish_login", {{"accountId", account}, {"shopName", "shop while ro"}});
    EXPECT_EQ(shop_status, 200) << shop;

    // Reading goes on as before, the session included.
    auto [platforms_status, platforms] = app.invoke("list_platforms");
    EXPECT_EQ(platforms_status, 200);
    EXPECT_EQ(platforms.size(), 3u) << platforms;
    auto [accounts_status, accounts] = app.invoke("list_accounts");
    EXPECT_EQ(accounts_status, 200);
    EXPECT_EQ(accounts.size(), 1u) << accounts;
    auto [restore_status, restored] = app.invoke("auth_restore");
    EXPECT_EQ(restore_status, 200);
    EXPECT_EQ(restored.value("email", ""), "owner@example.cn") << restored;

    // Once the directory is writable again, so is the store.
    ASSERT_TRUE(app.read_only(false, logs / "nsenter.txt"));
    auto [later_status, later] =
        app.invoke("create_account", {{"platformId", 1}, {"label", "after"}});
    EXPECT_EQ(later_status, 200) << later;
    app.stop();
  }
  EXPECT_EQ(labels_in(data / "merxel.db"), (std::vector<std::string>{"after", "shop while ro"}));
  EXPECT_EQ(integrity_of(data / "merxel.db"), "ok");
  auto kept = FileTokenStore(data / "identity-token.bin").load();
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, session);
  EXPECT_TRUE(test::child_processes().empty()) << test::describe(test::child_processes());
}

}  // namespace
}  // namespace merxel
