/*
 * Keeps platforms, accounts, shops, groups, settings and the account trash in one SQLite database.
 * A method borrows a cached statement from prepare(), binds its values, steps it and turns rows
 * into structs with the read functions, whose column numbers follow the SELECT lists. A new
 * database needs open(), then migrate(), then seed() before the rest can work. Writes made of
 * several statements run in one transaction. A purge runs from mark_purge() through
 * remove_account_traces() and remove_account_row() to unmark_purge(), so one cut short still shows
 * in purge_marks().
 */
#include "store/sqlite_store.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <map>
#include <utility>

#include "common/fs.hpp"

namespace merxel {

namespace {

// The message describes the latest call on this connection, so it has to be taken before anything
// else uses the handle.
AppError store_err(sqlite3* db) {
  return AppError::store(sqlite3_errmsg(db));
}
// The number in the message is the zero-based column of the query: for an account, 12 is
// proxy_scheme.
AppError column_err(int col) {
  return AppError::store("第 " + std::to_string(col) + " 列的值类型或范围不符");
}

// A prepared statement borrowed from the store's cache: it is reset and its bindings cleared
// when the borrower is done. Binds positional parameters from 1.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  // The moved-from object is left without a statement, so its destructor does not reset the one
  // the new object is about to step.
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)), bind_rc_(o.bind_rc_) {}
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_) {
      // A reset alone keeps the old bindings. Clearing them makes a parameter the next borrower
      // leaves unbound read as NULL instead of the previous caller's value. The reset also matters
      // after a SELECT that was not read to its end, which would otherwise keep its read
      // transaction open.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
  Stmt& bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers depend on that:
    // stamp() is bound as a temporary that is gone by the time step() runs.
    return check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  // An absent value is bound as NULL, which the updates written with COALESCE take to mean that
  // the stored value stays.
  Stmt& bind(int i, const std::optional<std::string>& v) {
    return v ? bind(i, std::string_view(*v)) : check(sqlite3_bind_null(s_, i));
  }
  Stmt& bind_null(int i) { return check(sqlite3_bind_null(s_, i)); }
  Stmt& bind_blob(int i, std::string_view v) {
    return check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }

  // SQLITE_ROW → true, SQLITE_DONE → false.
  Result<bool> step() {
    // A failed bind is reported here, which is why calls to bind() can be chained without a test
    // after each. The statement is then not run at all.
    if (bind_rc_ != SQLITE_OK) return fail(store_err(db_));
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(store_err(db_));
  }
  // For statements whose rows do not matter: a row and a normal end both count as success. To
  // learn whether an UPDATE or DELETE matched a row, callers ask sqlite3_changes() afterwards.
  Status run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  Result<std::int64_t> i64(int c) const {
    // The type is tested first because sqlite3_column_int64 converts without complaint: the text
    // "abc" would come back as 0.
    if (sqlite3_column_type(s_, c) != SQLITE_INTEGER) return fail(column_err(c));
    return sqlite3_column_int64(s_, c);
  }
  template <typename T>
  Result<T> integer(int c) const {
    auto v = i64(c);
    if (!v) return fail(v.error());
    // Tested before the cast so that no value is cut down to fit. For uint16_t, 65535 passes,
    // while -1 is refused, and so is 70000, which the cast would turn into 4464.
    if (*v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        static_cast<std::uint64_t>(*v) > std::numeric_limits<T>::max()) {
      return fail(column_err(c));
    }
    return static_cast<T>(*v);
  }
  template <typename T>
  Result<std::optional<T>> opt_integer(int c) const {
    // Only NULL becomes none; a value of the wrong type or range is still an error.
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::optional<T>();
    auto v = integer<T>(c);
    if (!v) return fail(v.error());
    return std::optional<T>(*v);
  }
  Result<std::string> text(int c) const {
    if (sqlite3_column_type(s_, c) != SQLITE_TEXT) return fail(column_err(c));
    // The text is fetched before its size, as sqlite3_column_bytes gives the length of the form
    // the value then has. Using that length keeps a zero byte inside the value. The copy is needed
    // because SQLite's buffer does not outlive the next step or reset.
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c)));
  }
  Result<std::optional<std::string>> opt_text(int c) const {
    if (sqlite3_column_type(s_, c) == SQLITE_NULL) return std::optional<std::string>();
    auto v = text(c);
    if (!v) return fail(v.error());
    return std::optional<std::string>(std::move(*v));
  }
  // A blob's bytes; empty for NULL.
  Result<std::string> blob(int c) const {
    int type = sqlite3_column_type(s_, c);
    if (type == SQLITE_NULL) return std::string();
    if (type != SQLITE_BLOB) return fail(column_err(c));
    auto p = static_cast<const char*>(sqlite3_column_blob(s_, c));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, c)));
  }

 private:
  Stmt& check(int rc) {
    // Holds the first failure, so a later bind that works does not hide it.
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  int bind_rc_ = SQLITE_OK;
};

// Unwraps a Result inside a function that returns a Result or Status.
Result<Platform> read_platform(const Stmt& s) {
  MERXEL_TRY(auto id, s.i64(0));
  MERXEL_TRY(auto tenant, s.i64(1));
  MERXEL_TRY(auto code, s.text(2));
  MERXEL_TRY(auto name, s.text(3));
  MERXEL_TRY(auto region, s.text(4));
  MERXEL_TRY(auto kind, s.text(5));
  MERXEL_TRY(auto site, s.text(6));
  MERXEL_TRY(auto login, s.opt_text(7));
  // The SELECT has max_concurrency before home_url, while the INSERT in add_platform() has them
  // the other way round; these two numbers follow the SELECT.
  MERXEL_TRY(auto conc, s.integer<std::uint32_t>(8));
  MERXEL_TRY(auto home, s.opt_text(9));
  // Text that does not parse does not fail the row: an unknown region reads as Domestic and an
  // unknown kind as Shop.
  return Platform{.id = id,
                  .tenant_id = tenant,
                  .code = std::move(code),
                  .name = std::move(name),
                  .region = parse_in(kRegionColumn, region).value_or(Region::Domestic),
                  .kind = parse<PlatformKind>(kind).value_or(PlatformKind::Shop),
                  .site_url = std::move(site),
                  .login_url = std::move(login),
                  .home_url = std::move(home),
                  .max_concurrency = conc};
}

// Columns 12 to 17 of the account query; none when no scheme is stored.
Result<std::optional<StoredProxy>> read_proxy(const Stmt& s) {
  MERXEL_TRY(auto scheme_name, s.opt_text(12));
  if (!scheme_name) return std::optional<StoredProxy>();
  // An unknown scheme fails the row, and with it the list being read, as there is no default to
  // fall back on here.
  auto scheme = parse<ProxyScheme>(*scheme_name);
  if (!scheme) return fail(column_err(12));
  MERXEL_TRY(auto host, s.text(13));
  MERXEL_TRY(auto port, s.integer<std::uint16_t>(14));
  MERXEL_TRY(auto username, s.opt_text(15));
  MERXEL_TRY(auto place, s.opt_text(16));
  MERXEL_TRY(auto sealed, s.blob(17));
  // NULL means the proxy has no password. A place that is set but unknown is read as Sealed, so
  // the proxy is not taken for one without a password.
  const PasswordPlace password =
      place ? parse<PasswordPlace>(*place).value_or(PasswordPlace::Sealed) : PasswordPlace::None;
  return std::optional<StoredProxy>(StoredProxy{.scheme = *scheme,
                                                .host = std::move(host),
                                                .port = port,
                                                .username = std::move(username),
                                                .password = password,
                                                .sealed_password = std::move(sealed)});
}

// Reads the 22 columns of kAccountQuery by position: 0 to 11 are the account's own, 12 to 17 go to
// read_proxy(), and 18 to 21 are the remark, the group and the two trash times. A column put in
// the middle of the query shifts the numbers after it, so add new ones at the end.
Result<Account> read_account(const Stmt& s) {
  MERXEL_TRY(auto id, s.i64(0));
  MERXEL_TRY(auto tenant, s.i64(1));
  MERXEL_TRY(auto platform, s.i64(2));
  MERXEL_TRY(auto label, s.text(3));
  MERXEL_TRY(auto login_name, s.opt_text(4));
  MERXEL_TRY(auto login_hint, s.opt_text(5));
  MERXEL_TRY(auto profile, s.opt_text(6));
  MERXEL_TRY(auto port, s.opt_integer<std::uint16_t>(7));
  MERXEL_TRY(auto last_login, s.opt_text(8));
  MERXEL_TRY(auto external, s.opt_text(9));
  MERXEL_TRY(auto collect, s.i64(10));
  MERXEL_TRY(auto state, s.text(11));
  MERXEL_TRY(auto proxy, read_proxy(s));
  MERXEL_TRY(auto remark, s.opt_text(18));
  MERXEL_TRY(auto group, s.opt_integer<std::int64_t>(19));
  MERXEL_TRY(auto deleted, s.opt_text(20));
  MERXEL_TRY(auto purge_at, s.opt_text(21));
  // A state that does not parse reads as NeedLogin, so such an account is not shown as signed in.
  return Account{.id = id,
                 .tenant_id = tenant,
                 .platform_id = platform,
                 .label = std::move(label),
                 .login_name = std::move(login_name),
                 .login_hint = std::move(login_hint),
                 .profile_path = std::move(profile),
                 .debug_port = port,
                 .last_login_at = std::move(last_login),
                 .external_user_id = std::move(external),
                 .collect_enabled = collect != 0,
                 .state = parse<AccountState>(state).value_or(AccountState::NeedLogin),
                 .proxy = std::move(proxy),
                 .remark = std::move(remark),
                 .group_id = group,
                 .deleted_at = std::move(deleted),
                 .purge_at = std::move(purge_at)};
}

Result<AccountGroup> read_group(const Stmt& s) {
  MERXEL_TRY(auto id, s.i64(0));
  MERXEL_TRY(auto name, s.text(1));
  MERXEL_TRY(auto color, s.text(2));
  return AccountGroup{.id = id, .name = std::move(name), .color = std::move(color)};
}

Result<Shop> read_shop(const Stmt& s) {
  MERXEL_TRY(auto id, s.i64(0));
  MERXEL_TRY(auto account, s.i64(1));
  MERXEL_TRY(auto platform_shop_id, s.opt_text(2));
  MERXEL_TRY(auto name, s.text(3));
  MERXEL_TRY(auto primary, s.i64(4));
  return Shop{.id = id,
              .account_id = account,
              .platform_shop_id = std::move(platform_shop_id),
              .shop_name = std::move(name),
              .is_primary = primary == 1};
}

// Steps the statement to its end and converts each row with `read`. The first step or row that
// fails ends the call with its error, so the caller gets a full list or none. No rows gives an
// empty vector.
template <typename T, typename Read>
Result<std::vector<T>> read_all(Stmt& s, Read read) {
  std::vector<T> out;
  for (;;) {
    MERXEL_TRY(auto row, s.step());
    if (!row) return out;
    MERXEL_TRY(auto value, read(s));
    out.push_back(std::move(value));
  }
}

// datetime() of NULL is NULL, so the last column is none for an account outside the trash. The
// query has no WHERE of its own; callers append kLive, kTrashed or a test on the id.
constexpr std::string_view kAccountQuery =
    "SELECT id, tenant_id, platform_id, label, login_name, login_hint, profile_path, "
    "debug_port, last_login_at, external_user_id, collect_enabled, state, proxy_scheme, "
    "proxy_host, proxy_port, proxy_username, proxy_password_place, proxy_password_sealed, "
    "remark, group_id, deleted_at, datetime(deleted_at, '+7 days') FROM accounts";

// The accounts every list, watch and round reads: none in the trash.
constexpr std::string_view kLive = " WHERE deleted_at IS NULL";
// The trash as the person sees it: an account whose purge began is already gone to them.
constexpr std::string_view kTrashed =
    " WHERE deleted_at IS NOT NULL AND id NOT IN (SELECT account_id FROM account_purges)";

AppError no_account(std::int64_t id) {
  return AppError::plain(error_code::kAccountNotFound, "账号不存在: " + std::to_string(id));
}

}  // namespace

// Owns the prepared statements, one for each distinct SQL text, until the store closes.
// std::less<> allows a lookup by string_view without building a string. Values belong in bindings
// and not in the SQL, since each new text adds an entry that stays.
struct SqliteStore::StatementCache {
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;
  ~StatementCache() {
    for (auto& [sql, s] : statements) sqlite3_finalize(s);
  }
};

namespace {

// The same text gives the same sqlite3_stmt, so a borrower must be done with it before that text
// is prepared again; two at once would step and rebind each other's statement. The loops in this
// store keep to that because their Stmt ends with each pass.
Result<Stmt> prepare(sqlite3* db, SqliteStore::StatementCache& cache, std::string_view sql) {
  if (auto it = cache.statements.find(sql); it != cache.statements.end()) {
    return Stmt(db, it->second);
  }
  sqlite3_stmt* raw = nullptr;
  // The flag tells SQLite that the statement will be kept for long. Only the first statement of a
  // text is compiled, so scripts go through exec() instead.
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &raw, nullptr) != SQLITE_OK) {
    return fail(store_err(db));
  }
  cache.statements.emplace(std::string(sql), raw);
  return Stmt(db, raw);
}

}  // namespace

SqliteStore::SqliteStore(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

// Also runs for a store that was moved from: its cache and handle are null by then, and
// sqlite3_close_v2 does nothing with a null handle.
void SqliteStore::close() {
  cache_.reset();  // statements go before the connection
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<SqliteStore> SqliteStore::open(std::string_view path_text) {
  std::filesystem::path path(path_text);
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto made = create_private_dirs(path.parent_path()); !made) {
      return fail(AppError::store(made.error().message()));
    }
  }
  sqlite3* db = nullptr;
  std::string p(path_text);
  // SQLITE_OPEN_NOMUTEX leaves out the connection's own locking, so two threads must not use one
  // store at the same time; callers have to serialise their calls. With SQLITE_OPEN_URI the path
  // may also be a file: URI.
  int rc = sqlite3_open_v2(
      p.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteStore store(db);  // closes the handle on every path below
  if (rc != SQLITE_OK) {
    // SQLite gives a handle even for most failed opens, and the fuller message comes from it.
    // Without a handle only the general text for the code is left.
    return fail(db ? store_err(db) : AppError::store(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  // Before the switch to WAL, which needs a lock: a second instance starting at the same moment
  // waits for it instead of failing.
  sqlite3_busy_timeout(db, 5000);
  // foreign_keys belongs to the connection and not to the file, and it cannot be switched inside a
  // transaction, so it is set here on each open. The clearing of group_id when a group is deleted
  // and the refusal of a shop without an account both depend on it.
  if (auto s = store.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !s) {
    return fail(s.error());
  }
  return store;
}

SqliteStore::SqliteStore(SqliteStore&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      cache_(std::move(o.cache_)),
      clock_(std::move(o.clock_)) {}

SqliteStore& SqliteStore::operator=(SqliteStore&& o) noexcept {
  if (this != &o) {
    // The connection held so far is closed first, as overwriting the pointer would leak it.
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    clock_ = std::move(o.clock_);
  }
  return *this;
}

SqliteStore::~SqliteStore() {
  close();
}

// Times come from the store's clock and not from SQLite's own, so a replaced clock also decides
// which trashed accounts are due.
std::string SqliteStore::stamp() const {
  return now(clock_());
}

// Runs a script of one or more statements that take no parameters and whose rows do not matter.
// The message is allocated by SQLite, so it is copied and then released with sqlite3_free.
Status SqliteStore::exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string err = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return fail(AppError::store(std::move(err)));
  }
  return {};
}

// A new database answers 0, which makes migrate() begin with version 1.
Result<std::uint32_t> SqliteStore::user_version() {
  MERXEL_TRY(auto s, prepare(db_, *cache_, "PRAGMA user_version"));
  MERXEL_TRY(auto row, s.step());
  if (!row) return fail(AppError::store("PRAGMA user_version returned no row"));
  return s.integer<std::uint32_t>(0);
}

// A migration and its version bump commit together: a batch that fails half-way is rolled
// back whole, so the next start runs it again on the schema it expects.
Status SqliteStore::migrate_one(const Migration& m) {
  // IMMEDIATE takes the write lock at once, so any wait for another writer happens here, under the
  // busy timeout, and not in the middle of the batch.
  if (auto b = exec("BEGIN IMMEDIATE"); !b) return b;
  auto body = exec(m.sql);
  if (body) body = exec("PRAGMA user_version = " + std::to_string(m.version));
  if (body) body = exec("COMMIT");
  if (!body) {
    (void)exec("ROLLBACK");
    return body;
  }
  return {};
}

Status SqliteStore::migrate() {
  return migrate(migrations());
}

Status SqliteStore::migrate(std::span<const Migration> list) {
  MERXEL_TRY(auto version, user_version());
  for (const Migration& m : list) {
    // Applies only the direct successor of the current version, so the list must be in ascending
    // order without gaps. At version 3 the entries 1 to 3 are passed over, 4 runs and moves the
    // version on, and then 5 matches. A database already at the last version runs nothing.
    if (version + 1 != m.version) continue;
    if (auto s = migrate_one(m); !s) return s;
    version = m.version;
  }
  return {};
}

// One transaction: a start that fails part-way leaves no partial catalogue behind (the next
// start seeds only when no platform exists, so it would never be completed).
Status SqliteStore::seed() {
  if (auto b = exec("BEGIN IMMEDIATE"); !b) return b;
  auto body = seed_rows();
  if (body) body = exec("COMMIT");
  if (!body) (void)exec("ROLLBACK");
  return body;
}

// Runs inside the transaction of seed(). The tenant and the platforms are tested separately, so
// either can be added when the other is already there.
Status SqliteStore::seed_rows() {
  {
    MERXEL_TRY(auto count, prepare(db_, *cache_, "SELECT COUNT(*) FROM tenants"));
    MERXEL_TRY(auto row, count.step());
    MERXEL_TRY(auto n, row ? count.i64(0) : Result<std::int64_t>(0));
    // Tenant 0 is the one that the inserts for accounts, shops and groups write.
    if (n == 0) {
      MERXEL_TRY(
          auto ins,
          prepare(db_, *cache_, "INSERT INTO tenants (id, name, created_at) VALUES (0, ?1, ?2)"));
      ins.bind(1, std::string_view("本地用户")).bind(2, std::string_view(stamp()));
      if (auto s = ins.run(); !s) return s;
    }
  }
  MERXEL_TRY(auto count, prepare(db_, *cache_, "SELECT COUNT(*) FROM platforms"));
  MERXEL_TRY(auto row, count.step());
  MERXEL_TRY(auto n, row ? count.i64(0) : Result<std::int64_t>(0));
  // A single platform is enough to skip the catalogue, so a change to builtin_platforms() does not
  // reach a database that was already seeded. That takes a migration, as kMigration002 does for
  // home_url.
  if (n != 0) return {};
  for (const Platform& p : builtin_platforms()) {
    if (auto added = add_platform(p); !added) return fail(added.error());
  }
  return {};
}

Result<std::int64_t> SqliteStore::add_platform(const Platform& p) {
  MERXEL_TRY(auto ins,
             prepare(db_, *cache_,
                     "INSERT INTO platforms (id, tenant_id, code, name, region, kind, site_url, "
                     "login_url, home_url, max_concurrency) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  if (p.id != 0) {
    ins.bind(1, p.id);
  } else {
    ins.bind(1, std::optional<std::string>());  // NULL: the next free id
  }
  ins.bind(2, p.tenant_id)
      .bind(3, std::string_view(p.code))
      .bind(4, std::string_view(p.name))
      .bind(5, text_of(kRegionColumn, p.region))
      .bind(6, name_of(p.kind))
      .bind(7, std::string_view(p.site_url))
      .bind(8, p.login_url)
      .bind(9, p.home_url)
      .bind(10, static_cast<std::int64_t>(p.max_concurrency));
  if (auto s = ins.run(); !s) return fail(s.error());
  // The id column is an INTEGER PRIMARY KEY and so is the rowid itself; this is right whether the
  // id was given or picked by SQLite.
  return sqlite3_last_insert_rowid(db_);
}

Result<std::vector<Platform>> SqliteStore::list_platforms() {
  MERXEL_TRY(auto s, prepare(db_, *cache_,
                             "SELECT id, tenant_id, code, name, region, kind, site_url, login_url, "
                             "max_concurrency, home_url FROM platforms ORDER BY id"));
  return read_all<Platform>(s, read_platform);
}

// Searches the result of list_platforms(), which keeps the column order that read_platform()
// relies on in one SELECT.
Result<Platform> SqliteStore::get_platform(std::int64_t id) {
  MERXEL_TRY(auto all, list_platforms());
  for (Platform& p : all) {
    if (p.id == id) return std::move(p);
  }
  return fail(AppError::store("平台不存在: " + std::to_string(id)));
}

Result<std::vector<Account>> SqliteStore::list_accounts(std::optional<std::int64_t> platform_id) {
  std::string sql(kAccountQuery);
  sql += kLive;
  // kLive has already opened the WHERE clause, so the platform test joins with AND. The parameter
  // exists only in that form of the text, and binding it to the other would be an error.
  sql += platform_id ? " AND platform_id = ?1 ORDER BY id DESC" : " ORDER BY id DESC";
  MERXEL_TRY(auto s, prepare(db_, *cache_, sql));
  if (platform_id) s.bind(1, *platform_id);
  return read_all<Account>(s, read_account);
}

// Has no test on deleted_at, so an account in the trash is found too, unlike in list_accounts().
Result<Account> SqliteStore::get_account(std::int64_t id) {
  MERXEL_TRY(auto s, prepare(db_, *cache_, std::string(kAccountQuery) + " WHERE id = ?1"));
  s.bind(1, id);
  MERXEL_TRY(auto row, s.step());
  if (!row) return fail(AppError::store("账号不存在: " + std::to_string(id)));
  return read_account(s);
}

Result<Account> SqliteStore::create_account(std::int64_t platform_id, const std::string& label,
                                            const std::string& profile_path) {
  // The directory comes first, so no row is written for a profile that could not be created. The
  // account starts as 'need_login', and a platform id that does not exist is refused by the
  // foreign key.
  if (auto made = create_private_dirs(profile_path); !made) {
    return fail(AppError::store(made.error().message()));
  }
  MERXEL_TRY(auto s, prepare(db_, *cache_,
                             "INSERT INTO accounts (tenant_id, platform_id, label, profile_path, "
                             "collect_enabled, state) VALUES (?1, ?2, ?3, ?4, 1, 'need_login')"));
  s.bind(1, std::int64_t{0}).bind(2, platform_id).bind(3, label).bind(4, profile_path);
  if (auto r = s.run(); !r) return fail(r.error());
  return get_account(sqlite3_last_insert_rowid(db_));
}

// The account update and the shop row land together: a rejected shop (a missing account,
// a full disk) must not leave the account relabelled as if sign-in had finished.
Result<Shop> SqliteStore::finish_login(const FinishLogin& f) {
  // One time for both rows, so last_login_at and the shop's created_at are equal.
  std::string at = stamp();
  if (auto b = exec("BEGIN IMMEDIATE"); !b) return fail(b.error());
  auto body = [&]() -> Result<Shop> {
    MERXEL_TRY(auto up,
               prepare(db_, *cache_,
                       "UPDATE accounts SET label = ?1, state = 'normal', last_login_at = ?2, "
                       "external_user_id = COALESCE(?3, external_user_id), login_hint = "
                       "COALESCE(?4, login_hint) WHERE id = ?5"));
    // An absent external_user_id or login_hint is bound as NULL, and COALESCE then keeps what an
    // earlier sign-in stored.
    up.bind(1, f.shop_name).bind(2, at).bind(3, f.external_user_id).bind(4, f.login_hint);
    up.bind(5, f.account_id);
    if (auto r = up.run(); !r) return fail(r.error());
    MERXEL_TRY(auto ins,
               prepare(db_, *cache_,
                       "INSERT INTO shops (tenant_id, account_id, platform_shop_id, "
                       "shop_name, is_primary, created_at) VALUES (?1, ?2, ?3, ?4, 1, ?5)"));
    ins.bind(1, std::int64_t{0}).bind(2, f.account_id).bind(3, f.platform_shop_id);
    ins.bind(4, f.shop_name).bind(5, at);
    // For an account that does not exist the UPDATE above matches nothing and still succeeds. It
    // is this insert that fails, on the foreign key of shops.account_id, and leads to the
    // rollback.
    if (auto r = ins.run(); !r) return fail(r.error());
    return Shop{.id = sqlite3_last_insert_rowid(db_),
                .account_id = f.account_id,
                .platform_shop_id = f.platform_shop_id,
                .shop_name = f.shop_name,
                .is_primary = true};
  }();
  if (body) {
    // COMMIT can fail by itself, for example on a full disk, and may leave the transaction open.
    // The rollback ends it, as the next BEGIN on this connection would otherwise fail.
    auto committed = exec("COMMIT");
    if (committed) return body;
    (void)exec("ROLLBACK");
    return fail(committed.error());
  }
  (void)exec("ROLLBACK");
  return body;
}

// The test on the state means last_login_at moves only when the account becomes normal, not on
// each call. An account that is normal already, or does not exist, is still a success.
Status SqliteStore::mark_logged_in(std::int64_t account_id) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "UPDATE accounts SET state = 'normal', last_login_at = ?1 WHERE id = ?2 "
                     "AND state <> 'normal'"));
  s.bind(1, stamp()).bind(2, account_id);
  return s.run();
}

Status SqliteStore::set_debug_port(std::int64_t account_id, std::uint16_t port) {
  MERXEL_TRY(auto s, prepare(db_, *cache_, "UPDATE accounts SET debug_port = ?1 WHERE id = ?2"));
  s.bind(1, std::int64_t{port}).bind(2, account_id);
  return s.run();
}

// Writes the six proxy columns together, so nothing of the previous proxy is left. Without a proxy
// they are all set to NULL, and read_proxy() takes the NULL scheme to mean none.
Status SqliteStore::set_account_proxy(std::int64_t account_id,
                                      const std::optional<StoredProxy>& proxy) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "UPDATE accounts SET proxy_scheme = ?1, proxy_host = ?2, proxy_port = ?3, "
                     "proxy_username = ?4, proxy_password_place = ?5, proxy_password_sealed = ?6 "
                     "WHERE id = ?7"));
  if (proxy) {
    s.bind(1, name_of(proxy->scheme)).bind(2, proxy->host);
    s.bind(3, std::int64_t{proxy->port}).bind(4, proxy->username);
    // None is stored as NULL because the column's CHECK allows only 'keychain' and 'sealed'.
    if (proxy->password == PasswordPlace::None) {
      s.bind_null(5);
    } else {
      s.bind(5, name_of(proxy->password));
    }
    // The sealed bytes are written only for a sealed password, so moving the password to the
    // keychain also removes the old copy from the row.
    if (proxy->password == PasswordPlace::Sealed) {
      s.bind_blob(6, proxy->sealed_password);
    } else {
      s.bind_null(6);
    }
  } else {
    for (int i = 1; i <= 6; ++i) s.bind_null(i);
  }
  s.bind(7, account_id);
  if (auto r = s.run(); !r) return fail(r.error());
  // SQLite counts the rows the WHERE matched, even when the new values equal the old ones, so 0
  // means that there is no such account.
  if (sqlite3_changes(db_) == 0) {
    return fail(AppError::store("账号不存在: " + std::to_string(account_id)));
  }
  return {};
}

// True only for the call that takes the account from 'normal' to 'need_login'. A repeated call
// matches no row and gives false, which lets the caller act once for each drop.
Result<bool> SqliteStore::mark_session_dropped(std::int64_t account_id) {
  MERXEL_TRY(
      auto s,
      prepare(db_, *cache_,
              "UPDATE accounts SET state = 'need_login' WHERE id = ?1 AND state = 'normal'"));
  s.bind(1, account_id);
  if (auto r = s.run(); !r) return fail(r.error());
  return sqlite3_changes(db_) > 0;
}

// A key without a row gives none and not an error, which is how read_setting() knows to use the
// fallback.
Result<std::optional<std::string>> SqliteStore::stored_setting(std::string_view key) {
  MERXEL_TRY(auto s, prepare(db_, *cache_, "SELECT value FROM settings WHERE key = ?1"));
  s.bind(1, key);
  MERXEL_TRY(auto row, s.step());
  if (!row) return std::optional<std::string>();
  return s.opt_text(0);
}

// Inserts the key or, when it exists, replaces its value and time in the same statement. The key
// and the value are not checked here; write_setting() does that for the numeric settings.
Status SqliteStore::store_setting(std::string_view key, std::string_view value) {
  MERXEL_TRY(auto s, prepare(db_, *cache_,
                             "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
                             "ON CONFLICT (key) DO UPDATE SET value = excluded.value, "
                             "updated_at = excluded.updated_at"));
  s.bind(1, key).bind(2, value).bind(3, std::string_view(stamp()));
  return s.run();
}

Result<std::vector<Shop>> SqliteStore::list_shops(std::int64_t account_id) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "SELECT id, account_id, platform_shop_id, shop_name, is_primary FROM shops "
                     "WHERE account_id = ?1 ORDER BY id"));
  s.bind(1, account_id);
  return read_all<Shop>(s, read_shop);
}

// Commits when `body` succeeds and rolls back when it fails, returning the error of the body or of
// the COMMIT. SQLite does not nest BEGIN, so `body` must not call another method that opens a
// transaction, such as finish_login() or remove_account_traces().
template <typename Body>
auto SqliteStore::in_transaction(Body body) -> decltype(body()) {
  if (auto b = exec("BEGIN IMMEDIATE"); !b) return fail(b.error());
  auto result = body();
  if (result) {
    auto committed = exec("COMMIT");
    if (committed) return result;
    (void)exec("ROLLBACK");
    return fail(committed.error());
  }
  (void)exec("ROLLBACK");
  return result;
}

// The remark has three cases, which COALESCE alone could not tell apart. When the edit does not
// mention it, ?2 is 0 and the stored remark stays; when the edit holds an empty optional, ?2 is 1
// and ?3 is NULL, which clears it; otherwise ?3 replaces it. The label can be replaced but not
// cleared.
Result<Account> SqliteStore::update_account(std::int64_t account_id, const AccountEdit& edit) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "UPDATE accounts SET label = COALESCE(?1, label), remark = CASE WHEN ?2 = 1 "
                     "THEN ?3 ELSE remark END WHERE id = ?4 AND deleted_at IS NULL"));
  s.bind(1, edit.label).bind(2, std::int64_t{edit.remark.has_value()});
  s.bind(3, edit.remark.value_or(std::nullopt)).bind(4, account_id);
  if (auto r = s.run(); !r) return fail(r.error());
  if (sqlite3_changes(db_) == 0) return fail(no_account(account_id));
  return get_account(account_id);
}

Result<std::vector<Account>> SqliteStore::list_trash() {
  MERXEL_TRY(auto s, prepare(db_, *cache_,
                             std::string(kAccountQuery) + std::string(kTrashed) +
                                 " ORDER BY deleted_at DESC, id DESC"));
  return read_all<Account>(s, read_account);
}

// Only sets the time of deletion; the other columns stay for restore_account(). A second call
// matches no row and fails, so it cannot push the purge date back.
Status SqliteStore::trash_account(std::int64_t account_id) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "UPDATE accounts SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL"));
  s.bind(1, stamp()).bind(2, account_id);
  if (auto r = s.run(); !r) return r;
  if (sqlite3_changes(db_) == 0) return fail(no_account(account_id));
  return {};
}

namespace {

AppError not_in_trash(std::int64_t id) {
  return AppError::plain(error_code::kAccountNotInTrash,
                         "账号不在最近删除中: " + std::to_string(id));
}

}  // namespace

// An account whose purge was marked is refused even while its row exists, because its shops or
// profile may be gone already.
Status SqliteStore::restore_account(std::int64_t account_id) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "UPDATE accounts SET deleted_at = NULL WHERE id = ?1 AND deleted_at IS NOT "
                     "NULL AND id NOT IN (SELECT account_id FROM account_purges)"));
  s.bind(1, account_id);
  if (auto r = s.run(); !r) return r;
  if (sqlite3_changes(db_) == 0) return fail(not_in_trash(account_id));
  return {};
}

// kTrashed has opened the WHERE clause, so the date test follows with AND. The two times are
// compared as text, so stamp() has to keep the form that SQLite's datetime() returns, or the order
// would be wrong.
Result<std::vector<std::int64_t>> SqliteStore::due_purges() {
  MERXEL_TRY(auto s, prepare(db_, *cache_,
                             "SELECT id FROM accounts" + std::string(kTrashed) +
                                 " AND datetime(deleted_at, '+" + std::to_string(kTrashDays) +
                                 " days') <= ?1 ORDER BY id"));
  s.bind(1, stamp());
  return read_all<std::int64_t>(s, [](const Stmt& row) { return row.i64(0); });
}

// Copies the profile path into the mark, since the account's row is deleted before the purge ends.
// The SELECT takes only an account in the trash, so a live one cannot be marked. Its WHERE also
// lets SQLite read ON CONFLICT as the upsert clause and not as part of a join.
Status SqliteStore::mark_purge(std::int64_t account_id) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "INSERT INTO account_purges (account_id, profile_path, marked_at) "
                     "SELECT id, profile_path, ?1 FROM accounts WHERE id = ?2 AND deleted_at IS "
                     "NOT NULL ON CONFLICT (account_id) DO NOTHING"));
  s.bind(1, stamp()).bind(2, account_id);
  if (auto r = s.run(); !r) return r;
  // No change has two causes, a mark that exists already or an account that is not in the trash,
  // and the query below tells them apart. A mark counts even when the account's row is gone.
  if (sqlite3_changes(db_) > 0) return {};
  // Marked already (a purge asked for twice) is fine; anything else is not in the trash.
  MERXEL_TRY(auto q, prepare(db_, *cache_, "SELECT 1 FROM account_purges WHERE account_id = ?1"));
  q.bind(1, account_id);
  MERXEL_TRY(auto marked, q.step());
  if (!marked) return fail(not_in_trash(account_id));
  return {};
}

// Lists the purges begun but not finished, each with the profile directory still to be removed;
// the path is none when the account had no profile.
Result<std::vector<PurgeMark>> SqliteStore::purge_marks() {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "SELECT account_id, profile_path FROM account_purges ORDER BY account_id"));
  return read_all<PurgeMark>(s, [](const Stmt& row) -> Result<PurgeMark> {
    MERXEL_TRY(auto id, row.i64(0));
    MERXEL_TRY(auto profile, row.opt_text(1));
    return PurgeMark{.account_id = id, .profile_path = std::move(profile)};
  });
}

Status SqliteStore::remove_account_traces(std::int64_t account_id) {
  // Every table whose rows name an account, by the columns that do.
  static constexpr std::string_view kTraces[] = {
      "DELETE FROM agent_action_logs WHERE session_id IN "
      "(SELECT id FROM agent_sessions WHERE account_id = ?1)",
      "DELETE FROM agent_sessions WHERE account_id = ?1",
      "DELETE FROM daily_reports WHERE account_id = ?1",
      "DELETE FROM collect_tasks WHERE account_id = ?1",
      "DELETE FROM purchase_tasks WHERE supply_account = ?1 OR mapping_id IN "
      "(SELECT id FROM sku_mappings WHERE shop_account = ?1 OR supply_account = ?1)",
      "DELETE FROM sku_mappings WHERE shop_account = ?1 OR supply_account = ?1",
      "DELETE FROM shops WHERE account_id = ?1",
  };
  // The order of the deletes matters. Logs go before the sessions through which they are found,
  // and purchase tasks before the mappings they refer to, as the foreign key would refuse the
  // mapping first. A failure undoes them all, and a second run simply finds nothing to delete.
  return in_transaction([&]() -> Status {
    for (std::string_view sql : kTraces) {
      MERXEL_TRY(auto s, prepare(db_, *cache_, sql));
      s.bind(1, account_id);
      if (auto r = s.run(); !r) return r;
    }
    return {};
  });
}

// A row that is already gone is a success, so a purge that was cut short can run this step again.
// The account's mark is untouched, having no foreign key to this table.
Status SqliteStore::remove_account_row(std::int64_t account_id) {
  MERXEL_TRY(auto s, prepare(db_, *cache_, "DELETE FROM accounts WHERE id = ?1"));
  s.bind(1, account_id);
  return s.run();
}

// The last step of a purge: without the mark nothing records the profile path any more, so what
// lies outside the database has to be removed before this.
Status SqliteStore::unmark_purge(std::int64_t account_id) {
  MERXEL_TRY(auto s, prepare(db_, *cache_, "DELETE FROM account_purges WHERE account_id = ?1"));
  s.bind(1, account_id);
  return s.run();
}

namespace {

AppError no_group(std::int64_t id) {
  return AppError::plain(error_code::kGroupNotFound, "分组不存在: " + std::to_string(id));
}

// A group write that failed: a name in use is the person's to change, anything else the store's.
AppError group_write_err(sqlite3* db) {
  // Reads the error of the latest call on the connection, so it must run straight after the failed
  // write. The clash comes from the unique index on tenant and name.
  if (sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE) {
    return AppError::plain(error_code::kGroupNameTaken, "已有同名分组");
  }
  return store_err(db);
}

}  // namespace

Result<std::vector<AccountGroup>> SqliteStore::list_groups() {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_, "SELECT id, name, color FROM account_groups ORDER BY name, id"));
  return read_all<AccountGroup>(s, read_group);
}

Result<AccountGroup> SqliteStore::get_group(std::int64_t group_id) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_, "SELECT id, name, color FROM account_groups WHERE id = ?1"));
  s.bind(1, group_id);
  MERXEL_TRY(auto row, s.step());
  if (!row) return fail(no_group(group_id));
  return read_group(s);
}

// The name is not looked up beforehand: the unique index decides, so no other writer can slip in
// between a test and the insert. The new group is read back from the store.
Result<AccountGroup> SqliteStore::create_group(const std::string& name, const std::string& color) {
  MERXEL_TRY(auto s, prepare(db_, *cache_,
                             "INSERT INTO account_groups (tenant_id, name, color, created_at) "
                             "VALUES (0, ?1, ?2, ?3)"));
  s.bind(1, name).bind(2, color).bind(3, stamp());
  if (auto r = s.run(); !r) return fail(group_write_err(db_));
  return get_group(sqlite3_last_insert_rowid(db_));
}

// An absent name or color is bound as NULL and keeps the stored one. Giving a group the name it
// already has is no clash, as the index entry is its own.
Result<AccountGroup> SqliteStore::update_group(std::int64_t group_id,
                                               const std::optional<std::string>& name,
                                               const std::optional<std::string>& color) {
  MERXEL_TRY(auto s,
             prepare(db_, *cache_,
                     "UPDATE account_groups SET name = COALESCE(?1, name), color = COALESCE(?2, "
                     "color) WHERE id = ?3"));
  s.bind(1, name).bind(2, color).bind(3, group_id);
  if (auto r = s.run(); !r) return fail(group_write_err(db_));
  if (sqlite3_changes(db_) == 0) return fail(no_group(group_id));
  return get_group(group_id);
}

// ON DELETE SET NULL acts only while foreign_keys is on, which open() sees to. It also reaches
// accounts in the trash, so one restored later comes back without a group.
Status SqliteStore::delete_group(std::int64_t group_id) {
  // The accounts' references are cleared by their foreign key (ON DELETE SET NULL).
  MERXEL_TRY(auto s, prepare(db_, *cache_, "DELETE FROM account_groups WHERE id = ?1"));
  s.bind(1, group_id);
  if (auto r = s.run(); !r) return r;
  if (sqlite3_changes(db_) == 0) return fail(no_group(group_id));
  return {};
}

// Moves all the accounts or none. With ids 3 and 9, where 9 is in the trash, the update of 3
// succeeds, 9 matches no row, and the rollback puts 3 back in its old group. Without a group id
// the accounts are taken out of their groups.
Status SqliteStore::set_account_group(std::span<const std::int64_t> account_ids,
                                      std::optional<std::int64_t> group_id) {
  return in_transaction([&]() -> Status {
    if (group_id) {
      // Asked first so that a missing group is reported as such; otherwise the foreign key would
      // refuse the update with a general store error. With no accounts given, this is the only
      // test made.
      MERXEL_TRY(auto group, get_group(*group_id));
      (void)group;
    }
    for (std::int64_t id : account_ids) {
      MERXEL_TRY(auto s,
                 prepare(db_, *cache_,
                         "UPDATE accounts SET group_id = ?1 WHERE id = ?2 AND deleted_at IS NULL"));
      if (group_id) {
        s.bind(1, *group_id);
      } else {
        s.bind_null(1);
      }
      s.bind(2, id);
      if (auto r = s.run(); !r) return r;
      if (sqlite3_changes(db_) == 0) return fail(no_account(id));
    }
    return {};
  });
}

}  // namespace merxel
