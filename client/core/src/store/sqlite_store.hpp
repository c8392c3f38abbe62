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

// What `update_account` changes; a field left empty stays as it is.
struct AccountEdit {
  std::optional<std::string> label;
  // Set: the remark becomes this (none clears it).
  std::optional<std::optional<std::string>> remark;
};

// A purge under way: the account and the profile directory it must still remove.
struct PurgeMark {
  std::int64_t account_id = 0;
  std::optional<std::string> profile_path;
};

inline constexpr int kTrashDays = 7;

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

  // The label and remark of a live account, as `edit` says (its values already checked).
  Result<Account> update_account(std::int64_t account_id, const AccountEdit& edit);

  // The trash. A trashed account leaves `list_accounts` (and with it every list, watch and round)
  // but keeps everything; `get_account` still reads it. Newest first, each with its purge time.
  Result<std::vector<Account>> list_trash();
  // A live account goes to the trash (`account.not_found` when there is none).
  Status trash_account(std::int64_t account_id);
  // A trashed account comes back as it was (`account.not_in_trash` otherwise).
  Status restore_account(std::int64_t account_id);
  // The trashed accounts whose time in the trash is over.
  Result<std::vector<std::int64_t>> due_purges();

  // The steps of a purge, in order: the mark (only for a trashed account), the rows naming the
  // account (its shops among them, one transaction), its row, and the mark's removal once its
  // profile directory is gone. Each step is safe to run again.
  Status mark_purge(std::int64_t account_id);
  Result<std::vector<PurgeMark>> purge_marks();
  Status remove_account_traces(std::int64_t account_id);
  Status remove_account_row(std::int64_t account_id);
  Status unmark_purge(std::int64_t account_id);

  // Groups, by name. Names are unique (`group.name_taken`); deleting a group leaves its
  // accounts ungrouped.
  Result<std::vector<AccountGroup>> list_groups();
  Result<AccountGroup> create_group(const std::string& name, const std::string& color);
  Result<AccountGroup> update_group(std::int64_t group_id, const std::optional<std::string>& name,
                                    const std::optional<std::string>& color);
  Status delete_group(std::int64_t group_id);
  // Puts the live accounts in the group, or in none; all or nothing.
  Status set_account_group(std::span<const std::int64_t> account_ids,
                           std::optional<std::int64_t> group_id);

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
  // Runs `body` in one IMMEDIATE transaction: committed when it succeeds, else rolled back.
  template <typename Body>
  auto in_transaction(Body body) -> decltype(body());
  Result<AccountGroup> get_group(std::int64_t group_id);
  std::string stamp() const;
  void close();

  sqlite3* db_ = nullptr;
  // Prepared statements are kept and reused: preparing costs more than running these small
  // queries.
  std::unique_ptr<StatementCache> cache_;
  Clock clock_ = system_now;
};

}  // namespace merxel
