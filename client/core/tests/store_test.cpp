/*
 * Checks the SQLite store against real database files in a temporary directory: migrations,
 * seeding, constraints, sign-in, trash and purge, groups, and the text rules for labels, remarks
 * and colours. A test acts through the store, then looks at what landed through the store's typed
 * reads or through a second raw connection to the same file. The store is opened, migrated and
 * seeded in that order, because seeding needs the tables. Tests about time swap the store's clock
 * for fixed local times. Failures are provoked with triggers, a table already in the way or a
 * broken statement, so the rollback can be seen.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "account/account_rules.hpp"
#include "store/sqlite_store.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

// Reads the database through a second, plain connection, to see what really landed.
class Peek {
 public:
  // sqlite3_open creates a missing file, so a Peek can plant a table or take a lock before the
  // store has ever opened the path.
  explicit Peek(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Peek() { sqlite3_close(db_); }
  // Gives the first column of each row as text, numbers included, which is why counts are compared
  // with "0" or "1". SQL NULL comes back as "NULL" to keep it apart from empty text. A statement
  // that does not prepare is reported and yields no rows, since stepping a null statement never
  // returns SQLITE_ROW.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(s) == SQLITE_ROW) {
      auto t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  // No row at all and a row with empty text both come back as "".
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "" : c[0];
  }
  // Takes several statements at once, and a transaction begun here stays open on this connection
  // until a later call commits it.
  bool exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Builds a time from local calendar fields. std::tm counts years from 1900 and months from 0, so
// 2024-01-05 is stored as tm_year 124 and tm_mon 0. mktime reads the fields as local time, so the
// timestamps the tests expect back are local wall-clock text, whatever the machine's zone.
SystemTime at(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value has mktime work out daylight saving for the date; 0 would move summer times
  // by an hour in zones that use it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// gtest builds a new fixture for each test, so each one starts with its own directory and no
// database file in it.
class StoreTest : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns the store.
  SqliteStore open_ready() {
    auto s = SqliteStore::open(file().string());
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    EXPECT_TRUE(s->migrate());
    EXPECT_TRUE(s->seed());
    return std::move(*s);
  }
  std::filesystem::path file() const { return tmp / "merxel.db"; }
  test::TempDir tmp;
};

TEST_F(StoreTest, NewFileMigratesToTheLatestWithWholeSchema) {
  auto s = SqliteStore::open(file().string());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->migrate());
  Peek peek(file());
  // user_version carries the number of the last migration applied. The literal is the latest
  // version, so a new migration has to raise it here and in the version-one test below.
  EXPECT_EQ(peek.one("PRAGMA user_version"), "5");
  // WAL mode is recorded in the database file itself, so this separate connection reports what the
  // store switched on.
  EXPECT_EQ(peek.one("PRAGMA journal_mode"), "wal");
  // The list is exact: a new table must be added here. A table declared AUTOINCREMENT would also
  // show up, through the sqlite_sequence table SQLite creates for it.
  EXPECT_EQ(
      peek.column("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
      (std::vector<std::string>{"account_groups", "account_purges", "accounts", "agent_action_logs",
                                "agent_sessions", "collect_tasks", "daily_reports", "platforms",
                                "purchase_tasks", "settings", "shops", "sku_mappings", "tenants"}));
  // The name filter leaves out the sqlite_autoindex entries SQLite makes for primary keys and
  // unique constraints.
  EXPECT_EQ(
      peek.column("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' "
                  "ORDER BY name"),
      (std::vector<std::string>{"idx_accounts_platform", "idx_collect_next", "idx_groups_name",
                                "idx_purchase_state", "idx_report_date", "idx_shops_account"}));
  // cid counts from 0, so 9 is the tenth column; with the count of 10 below, home_url is shown to
  // be the last one.
  EXPECT_EQ(peek.one("SELECT name FROM pragma_table_info('platforms') WHERE cid = 9"), "home_url");
  EXPECT_EQ(peek.one("SELECT COUNT(*) FROM pragma_table_info('platforms')"), "10");
  EXPECT_EQ(peek.one("SELECT COUNT(*) FROM platforms"), "0");
}

TEST_F(StoreTest, VersionOneGainsHomeUrlsAndHigherVersionsAreLeftAlone) {
  {
    auto s = SqliteStore::open(file().string());
    ASSERT_TRUE(s);
    // Version 1 is made by hand: the first migration's SQL is run directly and the version
    // stamped, so the rows that follow are inserted before home_url exists. migrate() then has to
    // add the column and fill it for rows already there.
    ASSERT_TRUE(s->exec(migrations()[0].sql));
    ASSERT_TRUE(s->exec("PRAGMA user_version = 1"));
    ASSERT_TRUE(s->exec(
        "INSERT INTO platforms (id, tenant_id, code, name, region, kind, site_url) VALUES "
        "(1,0,'doudian','抖店','domestic','shop','s'),(2,0,'taobao','淘宝','domestic','shop','s'),"
        "(3,0,'1688','1688','domestic','supply','s')"));
    ASSERT_TRUE(s->migrate());
    auto platforms = s->list_platforms();
    ASSERT_TRUE(platforms);
    auto builtin = builtin_platforms();
    // Compared by position, which relies on list_platforms and builtin_platforms both giving ids
    // 1, 2, 3 in that order.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*platforms)[i].home_url, builtin[i].home_url);
  }
  Peek peek(file());
  EXPECT_EQ(peek.one("PRAGMA user_version"), "5");
  // 7 is above the latest version. migrate() must succeed and leave the number alone; stamping it
  // down to 5 would make later migrations run again on a schema that has them.
  ASSERT_TRUE(peek.exec("PRAGMA user_version = 7"));
  auto s = SqliteStore::open(file().string());
  ASSERT_TRUE(s->migrate());
  EXPECT_EQ(*s->user_version(), 7u);
}

TEST_F(StoreTest, MigrationFailingHalfWayIsRolledBackAndRunsCleanlyNextStart) {
  {
    Peek peek(file());
    // The last table of the first migration already exists, so its batch fails near its end.
    ASSERT_TRUE(peek.exec("CREATE TABLE tenants (x)"));
  }
  {
    auto s = SqliteStore::open(file().string());
    ASSERT_TRUE(s);
    auto m = s->migrate();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().display().find("存储错误: "), std::string::npos);
  }
  Peek peek(file());
  // 0 is the version of a fresh file. With the platforms table gone too, the tables created ahead
  // of the failing statement are shown to have been rolled back with it.
  EXPECT_EQ(peek.one("PRAGMA user_version"), "0");
  EXPECT_EQ(peek.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'platforms'"), "0");
  ASSERT_TRUE(peek.exec("DROP TABLE tenants"));
  auto s = SqliteStore::open(file().string());
  ASSERT_TRUE(s->migrate());
  ASSERT_TRUE(s->seed());
  EXPECT_EQ(*s->user_version(), migrations().back().version);
  EXPECT_EQ(peek.one("PRAGMA integrity_check"), "ok");
}

TEST_F(StoreTest, SeedWritesTenantAndCatalogueOnce) {
  auto s = open_ready();
  // open_ready has seeded already, so this second call must add nothing: still one tenant and
  // three platforms.
  ASSERT_TRUE(s.seed());
  Peek peek(file());
  EXPECT_EQ(peek.column("SELECT id || ':' || name FROM tenants"),
            std::vector<std::string>{"0:本地用户"});
  auto platforms = s.list_platforms();
  ASSERT_TRUE(platforms);
  ASSERT_EQ(platforms->size(), 3u);
  auto builtin = builtin_platforms();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(to_json((*platforms)[i]), to_json(builtin[i]));
  EXPECT_EQ(peek.one("SELECT region FROM platforms WHERE id = 1"), "domestic");
}

// A start that fails part-way through the seed leaves nothing of it, so the next start seeds
// the whole catalogue (it seeds only while no platform exists). Each insert is broken in turn.
TEST_F(StoreTest, SeedIsAllOrNothing) {
  const auto builtin = builtin_platforms();
  for (const Platform& broken : builtin) {
    // The store and the Peek of the previous round were closed at the end of the loop body, which
    // lets SQLite fold its WAL into the main file and delete it. Removing the main file is then
    // enough for a fresh start.
    std::filesystem::remove(file());
    auto s = SqliteStore::open(file().string());
    ASSERT_TRUE(s && s->migrate());
    // RAISE(ABORT) undoes just the failing insert and leaves the surrounding transaction open.
    // When the second platform is the broken one, the first is already in, and it disappears only
    // if seed() itself rolls back.
    ASSERT_TRUE(s->exec("CREATE TRIGGER fail_seed BEFORE INSERT ON platforms WHEN NEW.id = " +
                        std::to_string(broken.id) +
                        " BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    EXPECT_FALSE(s->seed()) << broken.id;
    Peek peek(file());
    EXPECT_EQ(peek.one("SELECT COUNT(*) FROM platforms"), "0") << broken.id;
    EXPECT_EQ(peek.one("SELECT COUNT(*) FROM tenants"), "0") << broken.id;

    // Runs on the same store, so it also shows that the failed seed left no transaction open on
    // the connection.
    ASSERT_TRUE(s->exec("DROP TRIGGER fail_seed"));
    ASSERT_TRUE(s->seed());
    EXPECT_EQ(s->list_platforms()->size(), builtin.size()) << broken.id;
  }
}

// A second instance opening the database while another holds its lock waits for it instead
// of failing on the switch to WAL.
TEST_F(StoreTest, OpeningWaitsForAnotherConnectionsLock) {
  // The Peek creates the file and keeps an exclusive transaction open, so the store's own open
  // meets the lock from its first access.
  Peek holder(file());
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE; CREATE TABLE held (x);"));
  // Atomic because the opener thread writes it while this thread polls it.
  std::atomic<bool> opened = false;
  std::thread opener([&] {
    auto s = SqliteStore::open(file().string());
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    opened = true;
  });
  // The lock is let go only after the opener has had time to run into it.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // Leaves early if the opener gets through, so a failure shows at once; a passing run waits out
  // the full 300 ms.
  while (!opened && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(opened) << "opened while the lock was held";
  // Has to come before the join: the opener is waiting for this very lock.
  ASSERT_TRUE(holder.exec("COMMIT"));
  opener.join();
  EXPECT_TRUE(opened);
}

TEST_F(StoreTest, SeedLeavesAHandMadeCatalogueAlone) {
  auto s = SqliteStore::open(file().string());
  ASSERT_TRUE(s->migrate());
  ASSERT_TRUE(
      s->exec("INSERT INTO platforms (id, tenant_id, code, name, region, kind, site_url) "
              "VALUES (9, 0, 'x', 'X', 'cross', 'supply', 'https://x')"));
  // One platform of any kind is enough to stop the seed, so the built-in three are not added
  // beside it.
  ASSERT_TRUE(s->seed());
  auto platforms = s->list_platforms();
  ASSERT_EQ(platforms->size(), 1u);
  // The stored text 'cross' is what reads back as CrossBorder; the longer 'crossborder' is refused
  // by the schema, as the next test shows.
  EXPECT_EQ((*platforms)[0].region, Region::CrossBorder);
}

TEST_F(StoreTest, ConstraintsHold) {
  auto s = open_ready();
  auto insert = [&](const std::string& region, const std::string& kind) {
    return s
        .exec(
            "INSERT INTO platforms (tenant_id, code, name, region, kind, site_url) VALUES "
            "(0, 'c', 'n', '" +
            region + "', '" + kind + "', 's')")
        .has_value();
  };
  EXPECT_TRUE(insert("cross", "supply"));
  EXPECT_FALSE(insert("crossborder", "shop"));
  EXPECT_FALSE(insert("domestic", "store"));

  auto a = s.create_account(1, "a", (tmp / "p1").string());
  ASSERT_TRUE(a);
  ASSERT_TRUE(s.finish_login({.account_id = a->id, .shop_name = "店"}));
  // Foreign key enforcement is a per-connection setting in SQLite, so the delete runs through the
  // store's connection; the account's shop must go with the account.
  ASSERT_TRUE(s.exec("DELETE FROM accounts WHERE id = " + std::to_string(a->id)));
  EXPECT_TRUE(s.list_shops(a->id)->empty());
}

TEST_F(StoreTest, AccountsLifecycle) {
  auto s = open_ready();
  s.set_clock([] { return at(2024, 1, 5, 9, 30, 7); });
  auto a = s.create_account(1, "first", (tmp / "profiles" / "a").string());
  ASSERT_TRUE(a);
  // create_account makes the profile directory, missing parents included: nothing here created
  // "profiles" beforehand.
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "profiles" / "a"));
  EXPECT_EQ(a->state, AccountState::NeedLogin);
  EXPECT_TRUE(a->collect_enabled);
  EXPECT_FALSE(a->debug_port);
  auto b = s.create_account(2, "second", (tmp / "profiles" / "b").string());
  ASSERT_TRUE(b);

  auto all = s.list_accounts(std::nullopt);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, b->id);  // newest first
  EXPECT_EQ(s.list_accounts(1)->size(), 1u);
  // A platform without accounts gives an empty list, while a single account or platform that does
  // not exist is an error.
  EXPECT_TRUE(s.list_accounts(3)->empty());
  EXPECT_EQ(s.get_account(999).error().display(), "存储错误: 账号不存在: 999");
  EXPECT_EQ(s.get_platform(42).error().display(), "存储错误: 平台不存在: 42");

  // 65535 is the largest port number, so a signed 16-bit field anywhere on the way would lose it.
  ASSERT_TRUE(s.set_debug_port(a->id, 65535));
  EXPECT_EQ(s.get_account(a->id)->debug_port, 65535);
  // Setting a port on an unknown account succeeds and changes nothing, unlike get_account, which
  // fails for the same id.
  EXPECT_TRUE(s.set_debug_port(999, 1));

  // mark_logged_in moves need_login to normal once; a second call keeps the first time.
  ASSERT_TRUE(s.mark_logged_in(a->id));
  EXPECT_EQ(s.get_account(a->id)->last_login_at, "2024-01-05 09:30:07");
  EXPECT_EQ(s.get_account(a->id)->state, AccountState::Normal);
  // The clock moves on a day so that a second mark_logged_in overwriting the first time would show
  // as 2024-01-06.
  s.set_clock([] { return at(2024, 1, 6, 10, 0, 0); });
  ASSERT_TRUE(s.mark_logged_in(a->id));
  EXPECT_EQ(s.get_account(a->id)->last_login_at, "2024-01-05 09:30:07");
  EXPECT_TRUE(s.mark_logged_in(999));
}

// Only a signed-in account is taken back to need_login; the answer says whether it was, so the
// caller tells the user once.
TEST_F(StoreTest, DroppedSessionMovesOnlyNormalAccountsToNeedLogin) {
  auto s = open_ready();
  auto a = s.create_account(1, "a", (tmp / "profiles" / "a").string());
  ASSERT_TRUE(a);
  EXPECT_EQ(s.mark_session_dropped(a->id), false);  // still need_login from creation
  ASSERT_TRUE(s.mark_logged_in(a->id));
  EXPECT_EQ(s.mark_session_dropped(a->id), true);
  EXPECT_EQ(s.get_account(a->id)->state, AccountState::NeedLogin);
  EXPECT_EQ(s.mark_session_dropped(a->id), false);
  // A disabled account must stay disabled when its session drops; turning it to need_login would
  // offer it for sign-in again.
  ASSERT_TRUE(s.exec("UPDATE accounts SET state = 'disabled' WHERE id = " + std::to_string(a->id)));
  EXPECT_EQ(s.mark_session_dropped(a->id), false);
  EXPECT_EQ(s.get_account(a->id)->state, AccountState::Disabled);
  // An unknown account answers false, the same as one that was not signed in, and is no error.
  EXPECT_EQ(s.mark_session_dropped(999), false);
}

TEST_F(StoreTest, FinishLoginAddsPrimaryShopsAndKeepsAbsentFields) {
  auto s = open_ready();
  auto a = s.create_account(1, "抖店 账号", (tmp / "p").string());
  auto first = s.finish_login({.account_id = a->id,
                               .shop_name = "一号店",
                               .platform_shop_id = "sid-1",
                               .external_user_id = "u-1",
                               .login_hint = "138****"});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_primary);
  // Gives neither the user id nor the login hint, so the values from the first login must survive.
  // The label does change, to the name of the newest shop, and both shops count as primary.
  auto second = s.finish_login({.account_id = a->id, .shop_name = "二号店"});
  ASSERT_TRUE(second);
  auto shops = s.list_shops(a->id);
  ASSERT_EQ(shops->size(), 2u);
  EXPECT_EQ((*shops)[0].shop_name, "一号店");
  EXPECT_EQ((*shops)[0].platform_shop_id, "sid-1");
  EXPECT_TRUE((*shops)[0].is_primary && (*shops)[1].is_primary);
  auto acc = s.get_account(a->id);
  EXPECT_EQ(acc->label, "二号店");
  EXPECT_EQ(acc->external_user_id, "u-1");
  EXPECT_EQ(acc->login_hint, "138****");
  EXPECT_EQ(acc->state, AccountState::Normal);
}

TEST_F(StoreTest, FinishLoginThatCannotAddTheShopChangesNothing) {
  auto s = open_ready();
  // An unknown account is refused here, where mark_logged_in accepts it, because there is no
  // account for the shop to belong to.
  EXPECT_FALSE(s.finish_login({.account_id = 999, .shop_name = "x"}));
  auto a = s.create_account(1, "原名", (tmp / "p").string());
  // A shop insert that fails after the account update must not leave the update behind.
  ASSERT_TRUE(
      s.exec("CREATE TRIGGER no_shops BEFORE INSERT ON shops BEGIN "
             "SELECT RAISE(ABORT, 'disk full'); END"));
  auto r = s.finish_login({.account_id = a->id, .shop_name = "新名", .login_hint = "h"});
  ASSERT_FALSE(r);
  // The trigger's own message comes through SQLite unchanged behind the store's prefix.
  EXPECT_EQ(r.error().display(), "存储错误: disk full");
  auto acc = s.get_account(a->id);
  EXPECT_EQ(acc->label, "原名");
  EXPECT_EQ(acc->state, AccountState::NeedLogin);
  EXPECT_FALSE(acc->login_hint);
}

TEST_F(StoreTest, RowsWithOddValuesReadAsSpecifiedOrFail) {
  auto s = open_ready();
  auto a = s.create_account(1, "a", (tmp / "p").string());
  // An unknown state is not an error: it reads as need_login, the state that asks for a new
  // sign-in.
  ASSERT_TRUE(s.exec("UPDATE accounts SET state = 'paused'"));
  EXPECT_EQ(s.get_account(a->id)->state, AccountState::NeedLogin);
  // A port is read strictly instead: 70000 is above 65535 and fails the read rather than being cut
  // down to 16 bits, where it would become 4464.
  ASSERT_TRUE(s.exec("UPDATE accounts SET debug_port = 70000"));
  EXPECT_FALSE(s.get_account(a->id));
  ASSERT_TRUE(s.exec("UPDATE accounts SET debug_port = 'abc'"));
  // One unreadable row fails the whole list; it is not skipped.
  EXPECT_FALSE(s.list_accounts(std::nullopt));
}

TEST_F(StoreTest, OpenFailsOnUnwritableDirectory) {
  // A regular file stands where the database's directory should be. That stops the open even when
  // the tests run as root, whom permission bits would not.
  auto blocker = tmp / "file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  auto s = SqliteStore::open((blocker / "merxel.db").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), AppError::Kind::Store);
}

}  // namespace
}  // namespace merxel

namespace merxel {
namespace {

// The schema as text, to compare a database with the one a clean run produces.
std::string schema_of(const std::filesystem::path& file) {
  // Gives one entry per schema object, sorted, with its SQL text as stored, so two databases match
  // only if their objects were created by the same text. IFNULL is needed because automatic
  // indexes have no SQL: joining NULL would make the entire row NULL, and there would be no text
  // to append.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                     "ORDER BY type, name",
                     -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    out += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    out += "\n";
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

// Cuts at each semicolon followed by a newline and keeps the semicolon. "A;\nB;\n" gives "A;" from
// offset 0 and "B;" from offset 3. Text after the last such pair is dropped, so a migration's
// final statement must end in a semicolon and a newline to be counted.
std::vector<std::string> statements_of(std::string_view sql) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = sql.find(";\n", start)) != std::string_view::npos; start = end + 2) {
    out.emplace_back(sql.substr(start, end + 1 - start));
  }
  return out;
}

// Every migration, broken after each of its statements in turn: the failed run leaves the
// database exactly at the version before, intact, and the next start finishes the job.
TEST_F(StoreTest, TrashedAccountsLeaveTheListsAndComeBackAsTheyWere) {
  auto s = open_ready();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto a =
        s.create_account(1, "a" + std::to_string(i), (tmp / ("p" + std::to_string(i))).string());
    ASSERT_TRUE(a);
    ids.push_back(a->id);
  }
  // Signing in gives this account a shop, a login hint and the normal state, none of which a new
  // account has, so the checks after the restore can tell it from a reset one.
  ASSERT_TRUE(s.finish_login({.account_id = ids[1], .shop_name = "店一", .login_hint = "138"}));
  s.set_clock([] { return at(2026, 3, 1, 10, 0, 0); });
  ASSERT_TRUE(s.trash_account(ids[1]));
  // For trashing, an account already in the trash counts as not found, and the update below is
  // refused as well.
  EXPECT_EQ(s.trash_account(ids[1]).error().code(), "account.not_found");
  auto live = s.list_accounts(std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 2u);
  for (const auto& a : *live) EXPECT_NE(a.id, ids[1]);
  EXPECT_EQ(s.list_accounts(1)->size(), 2u);
  auto trash = s.list_trash();
  ASSERT_EQ(trash->size(), 1u);
  EXPECT_EQ((*trash)[0].deleted_at, "2026-03-01 10:00:00");
  EXPECT_EQ((*trash)[0].purge_at, "2026-03-08 10:00:00");
  EXPECT_FALSE(s.update_account(ids[1], {.label = "x"}));

  // Nothing is due until its seven days are over.
  s.set_clock([] { return at(2026, 3, 8, 9, 59, 59); });
  EXPECT_TRUE(s.due_purges()->empty());
  s.set_clock([] { return at(2026, 3, 8, 10, 0, 0); });
  // The limit is inclusive: the account is due at 10:00:00 exactly, seven days after it was
  // trashed, and was not a second earlier.
  EXPECT_EQ(*s.due_purges(), std::vector<std::int64_t>{ids[1]});

  EXPECT_EQ(s.restore_account(ids[0]).error().code(), "account.not_in_trash");
  ASSERT_TRUE(s.restore_account(ids[1]));
  auto back = s.get_account(ids[1]);
  EXPECT_EQ(back->state, AccountState::Normal);
  EXPECT_EQ(back->login_hint, "138");
  EXPECT_FALSE(back->deleted_at);
  EXPECT_EQ(s.list_shops(ids[1])->size(), 1u);
  EXPECT_EQ(s.list_accounts(std::nullopt)->size(), 3u);
}

// Walks the purge in its required order: trash, mark, remove the traces, remove the row, unmark.
TEST_F(StoreTest, PurgeStepsRemoveEveryRowNamingTheAccountAndKeepTheMarkToTheEnd) {
  auto s = open_ready();
  auto gone = s.create_account(1, "gone", (tmp / "gone").string());
  auto kept = s.create_account(1, "kept", (tmp / "kept").string());
  ASSERT_TRUE(gone && kept);
  ASSERT_TRUE(s.finish_login({.account_id = gone->id, .shop_name = "店"}));
  ASSERT_TRUE(s.finish_login({.account_id = kept->id, .shop_name = "店2"}));
  const std::string g = std::to_string(gone->id), k = std::to_string(kept->id);
  // Each table gets one row to go and one to stay. Two links are indirect: order o1 names the kept
  // account as its supplier but hangs on mapping 1, whose shop is the purged account, and the
  // action logs name no account, only a session. Both must still be found and removed.
  ASSERT_TRUE(s.exec(
      "INSERT INTO sku_mappings (id, tenant_id, shop_platform, shop_account, shop_item_key, "
      "shop_sku_key, supply_platform, supply_account, supply_url) VALUES (1,0,1," +
      g + ",'i','s',3," + k + ",'u'),(2,0,1," + k + ",'i','s',3," + k +
      ",'u');"
      "INSERT INTO purchase_tasks (tenant_id, order_no, mapping_id, supply_account, buyer_cipher, "
      "created_at) VALUES (0,'o1',1," +
      k + ",x'00','t'),(0,'o2',2," + k +
      ",x'00','t');"
      "INSERT INTO collect_tasks (tenant_id, platform_id, account_id, task_type, channel) VALUES "
      "(0,1," +
      g + ",'t','c'),(0,1," + k +
      ",'t','c');"
      "INSERT INTO daily_reports (tenant_id, account_id, stat_date) VALUES (0," +
      g + ",'d'),(0," + k +
      ",'d');"
      "INSERT INTO agent_sessions (id, tenant_id, account_id, state) VALUES (1,0," +
      g + ",'s'),(2,0," + k +
      ",'s');"
      "INSERT INTO agent_action_logs (session_id, seq, recorded_at) VALUES (1,1,'t'),(2,1,'t');"));

  // A live account cannot be marked, so a purge can begin only from the trash.
  EXPECT_EQ(s.mark_purge(gone->id).error().code(), "account.not_in_trash");
  ASSERT_TRUE(s.trash_account(gone->id));
  ASSERT_TRUE(s.mark_purge(gone->id));
  ASSERT_TRUE(s.mark_purge(gone->id));  // asked twice
  // Marked, it is no longer in the trash the person sees, nor can it be restored.
  EXPECT_TRUE(s.list_trash()->empty());
  EXPECT_FALSE(s.restore_account(gone->id));
  ASSERT_TRUE(s.remove_account_traces(gone->id));
  ASSERT_TRUE(s.remove_account_row(gone->id));
  auto marks = s.purge_marks();
  // The mark outlasts the account row and still holds the profile path, which can no longer be
  // read from the accounts table.
  ASSERT_EQ(marks->size(), 1u);
  EXPECT_EQ((*marks)[0].profile_path, (tmp / "gone").string());

  Peek peek(file());
  for (const char* table : {"shops", "sku_mappings", "purchase_tasks", "collect_tasks",
                            "daily_reports", "agent_sessions", "agent_action_logs", "accounts"}) {
    EXPECT_EQ(peek.one(std::string("SELECT COUNT(*) FROM ") + table), "1") << table;
  }
  // A count of 1 would also hold if the wrong row had been removed; this confirms that the kept
  // account's row is the survivor.
  EXPECT_EQ(peek.one("SELECT account_id FROM collect_tasks"), k);
  ASSERT_TRUE(s.unmark_purge(gone->id));
  EXPECT_TRUE(s.purge_marks()->empty());
}

TEST_F(StoreTest, GroupsAndEdits) {
  auto s = open_ready();
  auto a = s.create_account(1, "a", (tmp / "a").string());
  auto b = s.create_account(1, "b", (tmp / "b").string());
  ASSERT_TRUE(a && b);
  auto north = s.create_group("华北", "#aa0000");
  ASSERT_TRUE(north);
  EXPECT_EQ(s.create_group("华北", "#00aa00").error().code(), "group.name_taken");
  auto south = s.create_group("华南", "#00aa00");
  ASSERT_TRUE(south);
  EXPECT_EQ(s.update_group(south->id, "华北", std::nullopt).error().code(), "group.name_taken");
  // An argument left as nullopt keeps its field, so a group can be recoloured without its name
  // being checked against itself.
  EXPECT_EQ(s.update_group(south->id, std::nullopt, "#0000aa")->color, "#0000aa");
  EXPECT_EQ(s.update_group(999, "x", std::nullopt).error().code(), "group.not_found");

  const std::int64_t both[] = {a->id, b->id};
  ASSERT_TRUE(s.set_account_group(both, north->id));
  EXPECT_EQ(s.get_account(b->id)->group_id, north->id);
  // All or nothing: one unknown account leaves the others where they were.
  const std::int64_t with_unknown[] = {a->id, 999};
  EXPECT_EQ(s.set_account_group(with_unknown, south->id).error().code(), "account.not_found");
  EXPECT_EQ(s.get_account(a->id)->group_id, north->id);
  const std::int64_t one[] = {a->id};
  EXPECT_EQ(s.set_account_group(one, 999).error().code(), "group.not_found");
  // Deleting a group releases its members and deletes none of them: both accounts are still listed
  // afterwards.
  ASSERT_TRUE(s.delete_group(north->id));
  EXPECT_EQ(s.get_account(a->id)->group_id, std::nullopt);
  EXPECT_EQ(s.list_accounts(std::nullopt)->size(), 2u);
  EXPECT_EQ(s.list_groups()->size(), 1u);

  // remark is an optional inside an optional. Left out, it keeps the stored text; given with a
  // value, it replaces it; given but empty, it clears it. The second edit does the last and leaves
  // out the label, which stays as it was.
  auto edited =
      s.update_account(a->id, {.label = "新名", .remark = std::optional<std::string>("备注")});
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->label, "新名");
  EXPECT_EQ(edited->remark, "备注");
  edited = s.update_account(a->id, {.remark = std::optional<std::string>()});
  EXPECT_EQ(edited->label, "新名");
  EXPECT_EQ(edited->remark, std::nullopt);
  EXPECT_EQ(s.update_account(999, {.label = "x"}).error().code(), "account.not_found");
}

TEST(AccountRules, LabelsRemarksAndGroupValues) {
  struct Case {
    std::string text;
    bool label_ok;
    bool remark_ok;
    bool group_ok;
  };
  const std::string sixty(60, 'a');
  // Each of these characters takes three bytes in UTF-8, so the text is 180 bytes long yet counts
  // as 60; a limit measured in bytes would refuse it.
  std::string sixty_han;
  for (int i = 0; i < 60; ++i) sixty_han += "店";
  // Length is taken after trimming, so sixty letters with spaces around them still make a label
  // and sixty-one do not. Blank text is a valid remark but not a valid label or group name. Group
  // names have a limit below sixty. The last entry is not valid UTF-8 and is refused by all three.
  const std::vector<Case> cases = {
      {"", false, true, false},
      {"   ", false, true, false},
      {" 店 ", true, true, true},
      {sixty, true, true, false},
      {sixty + "b", false, true, false},
      {sixty_han, true, true, false},
      {sixty_han + "店", false, true, false},
      {"  " + sixty + "  ", true, true, false},
      {std::string(201, 'r'), false, false, false},
      {"\xff", false, false, false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    EXPECT_EQ(account_label(text).has_value(), c.label_ok) << c.text;
    EXPECT_EQ(account_remark(text).has_value(), c.remark_ok) << c.text;
    EXPECT_EQ(group_name(text).has_value(), c.group_ok) << c.text;
  }
  EXPECT_EQ(*account_label("  店名 "), "店名");
  // A blank remark is accepted and means none, not an empty string.
  EXPECT_EQ(*account_remark("  "), std::nullopt);
  EXPECT_EQ(*group_color("#A1b2C3"), "#a1b2c3");
  // "a1b2c3f" has the right length of seven but no leading #, and the last one shows that colours,
  // unlike names, are not trimmed.
  for (const char* bad : {"", "#abc", "a1b2c3f", "#gggggg", "#a1b2c3 "}) {
    EXPECT_EQ(group_color(bad).error().code(), "group.bad_color") << bad;
  }
}

TEST(Migrations, FailureAtEveryStepLeavesTheOldSchemaAndTheNextStartCompletes) {
  auto all = migrations();
  // schema_at[v] is the schema after the first v migrations, so there is one more entry than
  // migrations and entry 0 is the empty database.
  std::vector<std::string> schema_at(all.size() + 1);
  {
    test::TempDir ref;
    for (std::size_t v = 0; v <= all.size(); ++v) {
      auto s = SqliteStore::open((ref / ("v" + std::to_string(v) + ".db")).string());
      ASSERT_TRUE(s->migrate(all.first(v)));
      schema_at[v] = schema_of(ref / ("v" + std::to_string(v) + ".db"));
    }
  }
  for (std::size_t m = 0; m < all.size(); ++m) {
    auto statements = statements_of(all[m].sql);
    ASSERT_FALSE(statements.empty());
    // k is the number of statements run before the break, and both ends count: with three
    // statements it goes from 0, failing at once, to 3, failing when all the work is done but not
    // yet committed.
    for (std::size_t k = 0; k <= statements.size(); ++k) {
      std::string broken;
      for (std::size_t i = 0; i < k; ++i) broken += statements[i] + "\n";
      broken += "INSERT INTO no_such_table VALUES (1);\n";
      for (std::size_t i = k; i < statements.size(); ++i) broken += statements[i] + "\n";
      // A copy, so that swapping in the broken SQL leaves the real list intact for the restart
      // further down.
      std::vector<Migration> list(all.begin(), all.end());
      list[m].sql = broken;

      test::TempDir tmp;
      auto file = tmp / "merxel.db";
      {
        auto s = SqliteStore::open(file.string());
        // Brings the file cleanly to version m first. The run with the full list then skips what
        // is applied and starts at the broken migration.
        ASSERT_TRUE(s->migrate(all.first(m)));
        EXPECT_FALSE(s->migrate(list)) << "migration " << m << " step " << k;
      }
      Peek peek(file);
      // Holds because versions run 1, 2, 3 in list order, so the number of migrations applied
      // equals the stored version.
      EXPECT_EQ(peek.one("PRAGMA user_version"), std::to_string(m)) << m << "/" << k;
      EXPECT_EQ(schema_of(file), schema_at[m]) << m << "/" << k;
      EXPECT_EQ(peek.one("PRAGMA integrity_check"), "ok");
      // The store that failed was closed with its block, so this open stands for the next start
      // and uses the real list. It must end with the same schema as a database that never failed.
      auto s = SqliteStore::open(file.string());
      ASSERT_TRUE(s->migrate());
      ASSERT_TRUE(s->seed());
      EXPECT_EQ(schema_of(file), schema_at[all.size()]) << m << "/" << k;
    }
  }
}

}  // namespace
}  // namespace merxel
