#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "common/app_error.hpp"
#include "common/local_time.hpp"
#include "platform/platform.hpp"

struct sqlite3;

namespace merxel {

struct Migration {
  std::uint32_t version;  // the user_version after this migration
  std::string_view sql;
};

// The schema's migrations, oldest first.
std::span<const Migration> migrations();

struct FinishLogin {
  std::int64_t account_id = 0;
  std::string shop_name;
  std::optional<std::string> platform_shop_id;
  std::optional<std::string> external_user_id;
  std::optional<std::string> login_hint;
};

// The only access to merxel.db. One connection, used by one thread at a time (callers hold
// the store mutex), so SQLite's own per-connection mutex is off.
class SqliteStore {
 public:
  static Result<SqliteStore> open(std::string_view path);

  SqliteStore(SqliteStore&& other) noexcept;
  SqliteStore& operator=(SqliteStore&& other) noexcept;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;
  ~SqliteStore();

  // Timestamps written by the store come from this clock.
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  Status migrate();
  // The same walk over another list (tests inject failing migrations with it).
  Status migrate(std::span<const Migration> list);
  Status seed();

  // Adds `p` as written (a new id when `p.id` is 0); its id.
  Result<std::int64_t> add_platform(const Platform& p);
  Result<std::vector<Platform>> list_platforms();
  Result<Platform> get_platform(std::int64_t id);
  Result<std::vector<Account>> list_accounts(std::optional<std::int64_t> platform_id);
  Result<Account> get_account(std::int64_t id);
  Result<Account> create_account(std::int64_t platform_id, const std::string& label,
                                 const std::string& profile_path);
  Result<Shop> finish_login(const FinishLogin& f);
  Status mark_logged_in(std::int64_t account_id);
  Status set_debug_port(std::int64_t account_id, std::uint16_t port);
  // Replaces the account's exit proxy (none removes it). Fails for an unknown account.
  Status set_account_proxy(std::int64_t account_id, const std::optional<StoredProxy>& proxy);
  // A signed-in account whose platform dropped the session: `normal` becomes `need_login`.
  // True when the state changed (any other state is left as it is).
  Result<bool> mark_session_dropped(std::int64_t account_id);
  Result<std::vector<Shop>> list_shops(std::int64_t account_id);

  // The settings table as text; `read_setting` / `write_setting` (settings.hpp) give it meaning.
  Result<std::optional<std::string>> stored_setting(std::string_view key);
  Status store_setting(std::string_view key, std::string_view value);

  struct StatementCache;  // opaque; lives in the .cpp

  // For tests and tools that need to look underneath the typed operations.
  Status exec(std::string_view sql);
  Result<std::uint32_t> user_version();

 private:
  explicit SqliteStore(sqlite3* db);
  Status migrate_one(const Migration& m);
  Status seed_rows();
  std::string stamp() const;
  void close();

  sqlite3* db_ = nullptr;
  // Prepared statements are kept and reused: preparing costs more than running these small
  // queries.
  std::unique_ptr<StatementCache> cache_;
  Clock clock_ = system_now;
};

}  // namespace merxel
