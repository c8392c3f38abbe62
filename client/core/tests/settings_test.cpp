#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "store/sqlite_store.hpp"
#include "store/user_settings.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

std::string one(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

class Settings : public ::testing::Test {
 protected:
  SqliteStore open_ready() {
    auto s = SqliteStore::open(file().string());
    EXPECT_TRUE(s && s->migrate());
    return std::move(*s);
  }
  std::filesystem::path file() const { return tmp / "merxel.db"; }
  test::TempDir tmp;
};

// A database made by the previous build (version 2, with accounts in it) gains the table and
// keeps its rows; the defaults answer until something is written.
TEST_F(Settings, VersionTwoDatabaseGainsTheTableAndReadsDefaults) {
  {
    auto s = SqliteStore::open(file().string());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->migrate(migrations().first(2)));
    ASSERT_TRUE(s->seed());
    // Written as that build wrote it: this build's typed reads expect the newer columns.
    ASSERT_TRUE(
        s->exec("INSERT INTO accounts (tenant_id, platform_id, label, state) VALUES (0, 1, 'old', "
                "'normal')"));
  }
  EXPECT_EQ(one(file(), "PRAGMA user_version"), "2");
  auto s = open_ready();
  EXPECT_EQ(one(file(), "PRAGMA user_version"), std::to_string(migrations().back().version));
  EXPECT_EQ(one(file(), "SELECT label FROM accounts"), "old");
  EXPECT_EQ(read_setting(s, "health_interval_seconds"), 60);
  EXPECT_EQ(read_setting(s, "start_concurrency"), 1);
  EXPECT_EQ(read_setting(s, "memory_budget_mib"), 0);
  EXPECT_EQ(one(file(), "SELECT COUNT(*) FROM settings"), "0");
}

TEST_F(Settings, BoundsAreInclusiveAndRefusedWritesStoreNothing) {
  auto s = open_ready();
  struct Case {
    const char* key;
    std::int64_t value;
    bool accepted;
  };
  const Case cases[] = {
      {"health_interval_seconds", 5, true},   {"health_interval_seconds", 3600, true},
      {"health_interval_seconds", 4, false},  {"health_interval_seconds", 3601, false},
      {"start_concurrency", 0, false},        {"start_concurrency", 8, true},
      {"memory_budget_mib", -1, false},       {"memory_budget_mib", 262144, true},
      {"memory_budget_mib", 262145, false},   {"no_such_setting", 1, false},
      {"Health_Interval_Seconds", 10, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s.exec("DELETE FROM settings"));
    auto written = write_setting(s, c.key, c.value);
    EXPECT_EQ(written.has_value(), c.accepted) << c.key << "=" << c.value;
    EXPECT_EQ(one(file(), "SELECT COUNT(*) FROM settings"), c.accepted ? "1" : "0") << c.key;
    if (c.accepted) {
      EXPECT_EQ(read_setting(s, c.key), c.value);
    }
  }
  EXPECT_EQ(write_setting(s, "health_interval_seconds", 4).error().display(),
            "存储错误: 设置项 health_interval_seconds 的值须在 5 到 3600 之间: 4");
  EXPECT_EQ(write_setting(s, "x", 1).error().display(), "存储错误: 未知的设置项: x");
  EXPECT_EQ(read_setting(s, "x").error().display(), "存储错误: 未知的设置项: x");
}

// A later write replaces the earlier one; a stored text this build cannot use (another build's
// bounds, a hand edit) reads as the default rather than as a value outside the bounds.
TEST_F(Settings, LastWriteWinsAndUnusableStoredTextReadsAsDefault) {
  auto s = open_ready();
  ASSERT_TRUE(write_setting(s, "health_interval_seconds", 30));
  ASSERT_TRUE(write_setting(s, "health_interval_seconds", 45));
  EXPECT_EQ(read_setting(s, "health_interval_seconds"), 45);
  EXPECT_EQ(one(file(), "SELECT COUNT(*) FROM settings"), "1");
  for (const char* text : {"1", "abc", "12x", "", "99999999999999999999"}) {
    ASSERT_TRUE(s.exec(std::string("UPDATE settings SET value = '") + text + "'"));
    EXPECT_EQ(read_setting(s, "health_interval_seconds"), 60) << text;
  }
}

}  // namespace
}  // namespace merxel
