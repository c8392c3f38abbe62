#include "store/sqlite_store.hpp"

namespace merxel {

namespace {

// The starting schema, run on a database whose version is still 0. With foreign keys enforced,
// deleting an account takes its shops with it through ON DELETE CASCADE, while a platform that
// still has accounts cannot be deleted, since that reference has no cascade. The INTEGER PRIMARY
// KEY ids let SQLite pick an id when NULL is inserted, which add_platform relies on for a platform
// with id 0. The CHECK lists for region and kind have to agree with the texts region_sql and
// kind_text produce, or the insert fails.
constexpr std::string_view kMigration001 = R"sql(
PRAGMA foreign_keys = ON;

-- Platforms: per-platform rules; a platform is sold on (shop) or bought from (supply).
CREATE TABLE platforms (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  code TEXT NOT NULL,
  name TEXT NOT NULL,
  region TEXT NOT NULL CHECK (region IN ('domestic','cross')),
  kind TEXT NOT NULL CHECK (kind IN ('shop','supply')),
  site_url TEXT NOT NULL,
  login_url TEXT,
  max_concurrency INTEGER NOT NULL DEFAULT 1
);

-- One row per login account; each account owns exactly one isolated browser environment.
CREATE TABLE accounts (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  platform_id INTEGER NOT NULL REFERENCES platforms(id),
  label TEXT NOT NULL,
  login_name TEXT,
  login_hint TEXT,
  secret_cipher BLOB,
  relay_config TEXT,
  profile_path TEXT,
  debug_port INTEGER,
  last_login_at TEXT,
  external_user_id TEXT,
  collect_enabled INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'normal'
);

CREATE TABLE shops (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  platform_shop_id TEXT,
  shop_name TEXT NOT NULL,
  is_primary INTEGER NOT NULL DEFAULT 0,
  extra TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE sku_mappings (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  shop_platform INTEGER NOT NULL,
  shop_account INTEGER NOT NULL,
  shop_item_key TEXT NOT NULL,
  shop_sku_key TEXT NOT NULL,
  supply_platform INTEGER NOT NULL,
  supply_account INTEGER NOT NULL,
  supply_url TEXT NOT NULL,
  supply_sku_key TEXT,
  supply_price REAL,
  freight REAL,
  margin_min REAL NOT NULL DEFAULT 0.1,
  is_primary INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active'
);

CREATE TABLE purchase_tasks (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  order_no TEXT NOT NULL,
  mapping_id INTEGER REFERENCES sku_mappings(id),
  supply_account INTEGER NOT NULL,
  buyer_cipher BLOB NOT NULL,
  qty INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'pending_match',
  block_reason TEXT,
  supply_order TEXT,
  tracking_no TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT
);

CREATE TABLE collect_tasks (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  platform_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  task_type TEXT NOT NULL,
  channel TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_run_at TEXT,
  payload TEXT
);

CREATE TABLE daily_reports (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  stat_date TEXT NOT NULL,
  gmv REAL,
  order_count INTEGER,
  refund_amount REAL,
  visitors INTEGER,
  conversion REAL,
  average_order REAL,
  ad_cost REAL,
  estimated_margin REAL
);

CREATE TABLE agent_sessions (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  state TEXT NOT NULL,
  model TEXT,
  steps INTEGER NOT NULL DEFAULT 0,
  started_at TEXT,
  ended_at TEXT
);

CREATE TABLE agent_action_logs (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  screenshot TEXT,
  model_out TEXT,
  action TEXT,
  blocked INTEGER NOT NULL DEFAULT 0,
  recorded_at TEXT NOT NULL
);

CREATE TABLE tenants (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE INDEX idx_accounts_platform ON accounts(tenant_id, platform_id);
CREATE INDEX idx_shops_account ON shops(tenant_id, account_id);
CREATE INDEX idx_purchase_state ON purchase_tasks(tenant_id, state);
CREATE INDEX idx_collect_next ON collect_tasks(tenant_id, state, next_run_at);
CREATE INDEX idx_report_date ON daily_reports(tenant_id, account_id, stat_date);
)sql";

// The workbench page is where a finished sign-in becomes visible, so it is stored apart
// from the site root.
constexpr std::string_view kMigration002 = R"sql(
ALTER TABLE platforms ADD COLUMN home_url TEXT;
UPDATE platforms SET home_url = 'https://fxg.jinritemai.com/ffa/mshop/homepage/index' WHERE code = 'doudian';
UPDATE platforms SET home_url = 'https://myseller.taobao.com/home.htm' WHERE code = 'taobao';
UPDATE platforms SET home_url = 'https://work.1688.com/' WHERE code = '1688';
)sql";

// Values the user tunes (intervals, limits). Stored as text so a setting of another kind can
// join later without a schema change; the catalogue in settings.cpp gives each its meaning.
constexpr std::string_view kMigration003 = R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// An account's exit proxy. Its password is never written here as text: it is in the keychain,
// or, when the keychain refused it, sealed under the machine key like the session tokens.
constexpr std::string_view kMigration004 = R"sql(
ALTER TABLE accounts ADD COLUMN proxy_scheme TEXT CHECK (proxy_scheme IN ('http','https','socks5'));
ALTER TABLE accounts ADD COLUMN proxy_host TEXT;
ALTER TABLE accounts ADD COLUMN proxy_port INTEGER CHECK (proxy_port BETWEEN 1 AND 65535);
ALTER TABLE accounts ADD COLUMN proxy_username TEXT;
ALTER TABLE accounts ADD COLUMN proxy_password_place TEXT CHECK (proxy_password_place IN ('keychain','sealed'));
ALTER TABLE accounts ADD COLUMN proxy_password_sealed BLOB;
)sql";

// Groups, the remark, and the trash. A deleted account keeps its row (and its sign-in) for a
// while, so it can come back as it was. A purge cannot be one transaction (the keychain and the
// profile directory are outside the database): its mark, with the profile it must still remove,
// lives apart from the account's row, is written first and removed last, so an interrupted purge
// is finished at the next start.
constexpr std::string_view kMigration005 = R"sql(
CREATE TABLE account_groups (
  id INTEGER PRIMARY KEY,
  tenant_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX idx_groups_name ON account_groups(tenant_id, name);
ALTER TABLE accounts ADD COLUMN remark TEXT;
ALTER TABLE accounts ADD COLUMN group_id INTEGER REFERENCES account_groups(id) ON DELETE SET NULL;
ALTER TABLE accounts ADD COLUMN deleted_at TEXT;
CREATE TABLE account_purges (
  account_id INTEGER PRIMARY KEY,
  profile_path TEXT,
  marked_at TEXT NOT NULL
);
)sql";

constexpr Migration kMigrations[] = {
    {1, kMigration001}, {2, kMigration002}, {3, kMigration003},
    {4, kMigration004}, {5, kMigration005},
};

}  // namespace

// The span views a constant array with static storage, and the scripts are literals, so callers
// may keep it for as long as the program runs.
std::span<const Migration> migrations() {
  return kMigrations;
}

}  // namespace merxel
