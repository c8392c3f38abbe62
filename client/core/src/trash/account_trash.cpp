#include "trash/account_trash.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <vector>

#include "browser/environment_supervisor.hpp"
#include "browser/process_control.hpp"
#include "common/blocking_pool.hpp"
#include "common/fs.hpp"
#include "proxy/account_proxies.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

AppError fs_err(std::string_view doing, const std::error_code& ec) {
  return AppError::store(std::string(doing) + ": " + ec.message());
}

}  // namespace

Status remove_profile_dir(const fs::path& profiles_root, std::string_view profile) {
  const fs::path path = fs::path(profile).lexically_normal();
  const fs::path name = path.filename();
  std::error_code ec;
  const fs::path root = fs::canonical(profiles_root, ec);
  if (ec) return {};  // no profiles folder: nothing of ours to remove
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (!path.is_absolute() || name.empty() || name == "." || name == ".." || ec || parent != root) {
    spdlog::warn("profile directory {} is not inside {}; left as it is", profile, path_text(root));
    return {};
  }
  const fs::path inside = root / name;
  const auto status = fs::symlink_status(inside, ec);
  if (ec || status.type() == fs::file_type::not_found) return {};
  if (status.type() == fs::file_type::symlink) {
    // The link itself, never what it points at.
    if (!fs::remove(inside, ec) && ec) return fail(fs_err("删除环境目录失败", ec));
    return {};
  }
  // remove_all removes links it meets inside as links; it never descends through them.
  fs::remove_all(inside, ec);
  if (ec) return fail(fs_err("删除环境目录失败", ec));
  return {};
}

namespace {

Result<std::string> profile_of(Poisonable<SqliteStore>& store, std::int64_t account_id) {
  MERXEL_TRY(auto s, store.lock());
  MERXEL_TRY(auto account, s->get_account(account_id));
  return account.profile_path.value_or("");
}

// Whether the account's row is still there, for a purge resumed after it may have gone.
Result<bool> has_row(Poisonable<SqliteStore>& store, std::int64_t account_id) {
  MERXEL_TRY(auto s, store.lock());
  return s->get_account(account_id).has_value();
}

Status store_step(Poisonable<SqliteStore>& store, Status (SqliteStore::*step)(std::int64_t),
                  std::int64_t account_id) {
  MERXEL_TRY(auto s, store.lock());
  return ((*s).*step)(account_id);
}

// The exit password: the keychain item first (a store that no longer names the account could not
// find it again), then the proxy with its sealed copy.
Status forget_exit(Poisonable<SqliteStore>& store, AccountProxies& proxies, std::int64_t account_id,
                   bool row) {
  MERXEL_CHECK(proxies.forget(account_id));
  if (!row) return {};
  MERXEL_TRY(auto s, store.lock());
  return s->set_account_proxy(account_id, std::nullopt);
}

}  // namespace

asio::awaitable<Status> AccountTrash::stop_browser(std::int64_t account_id) {
  MERXEL_CO_TRY(const std::string profile, profile_of(store_, account_id));
  co_await environments_.stop(account_id);
  if (!profile.empty() && !profile_processes(profile).empty()) {
    co_return fail(
        AppError::plain(error_code::kAccountStillRunning, "该账号的浏览器环境仍在运行，未能停止"));
  }
  co_return Status{};
}

asio::awaitable<Status> AccountTrash::trash(std::int64_t account_id) {
  // Out of every list first: no health round, exit watch or budget check takes it up again while
  // its browser is stopping.
  MERXEL_CO_CHECK(store_step(store_, &SqliteStore::trash_account, account_id));
  co_return co_await stop_browser(account_id);
}

Status AccountTrash::restore(std::int64_t account_id) {
  return store_step(store_, &SqliteStore::restore_account, account_id);
}

asio::awaitable<Status> AccountTrash::purge(std::int64_t account_id) {
  {
    // Only what is in the trash may go for good.
    MERXEL_CO_TRY(auto s, store_.lock());
    MERXEL_CO_TRY(auto trashed, s->get_account(account_id));
    if (!trashed.deleted_at) {
      co_return fail(AppError::plain(error_code::kAccountNotInTrash,
                                     "账号不在最近删除中: " + std::to_string(account_id)));
    }
  }
  MERXEL_CO_CHECK(co_await stop_browser(account_id));
  MERXEL_CO_CHECK(store_step(store_, &SqliteStore::mark_purge, account_id));
  PurgeMark mark{.account_id = account_id};
  MERXEL_CO_TRY(mark.profile_path, profile_of(store_, account_id));
  co_return co_await finish(std::move(mark));
}

asio::awaitable<Status> AccountTrash::finish(PurgeMark mark) {
  const std::int64_t id = mark.account_id;
  MERXEL_CO_TRY(const bool row, has_row(store_, id));
  if (row) {
    // Resumed at a start: its browser may run again since.
    co_await environments_.stop(id);
    MERXEL_CO_CHECK(store_step(store_, &SqliteStore::remove_account_traces, id));
  }
  // The keychain may ask the person to unlock it: off the runtime's threads.
  AccountProxies& proxies = proxies_;
  Poisonable<SqliteStore>& store = store_;
  MERXEL_CO_CHECK(co_await run_blocking(
      [&store, &proxies, id, row] { return forget_exit(store, proxies, id, row); }));
  if (row) MERXEL_CO_CHECK(store_step(store_, &SqliteStore::remove_account_row, id));
  if (mark.profile_path && !mark.profile_path->empty()) {
    if (!profile_processes(*mark.profile_path).empty()) kill_profile(*mark.profile_path);
    MERXEL_CO_CHECK(remove_profile_dir(profiles_root_, *mark.profile_path));
  }
  MERXEL_CO_CHECK(store_step(store_, &SqliteStore::unmark_purge, id));
  spdlog::info("account {} purged", id);
  co_return Status{};
}

namespace {

Result<std::vector<PurgeMark>> read_marks(Poisonable<SqliteStore>& store) {
  MERXEL_TRY(auto s, store.lock());
  return s->purge_marks();
}

Result<std::vector<std::int64_t>> read_due(Poisonable<SqliteStore>& store) {
  MERXEL_TRY(auto s, store.lock());
  return s->due_purges();
}

}  // namespace

asio::awaitable<void> AccountTrash::sweep() {
  auto marks = read_marks(store_);
  if (!marks) {
    spdlog::error("reading interrupted purges failed: {}", marks.error().display());
    co_return;
  }
  for (auto& mark : *marks) {
    const std::int64_t id = mark.account_id;
    auto done = co_await finish(std::move(mark));
    if (!done) spdlog::error("finishing the purge of account {}: {}", id, done.error().display());
  }
  auto due = read_due(store_);
  if (!due) {
    spdlog::error("reading the trash failed: {}", due.error().display());
    co_return;
  }
  for (const std::int64_t id : *due) {
    auto done = co_await purge(id);
    if (!done) spdlog::error("purging account {}: {}", id, done.error().display());
  }
}

}  // namespace merxel
