#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"
#include "common/poison.hpp"

namespace merxel {

class SqliteStore;
class EnvironmentSupervisor;
class AccountProxies;
struct PurgeMark;

// Removes a purged account's profile directory, but only one directly inside `profiles_root`
// (the data directory's `profiles`): a path elsewhere is refused and left as it is. A link in
// its place is removed as a link, and links inside it are never followed, so nothing outside
// `profiles_root` is touched. A path already gone is fine.
Status remove_profile_dir(const std::filesystem::path& profiles_root, std::string_view profile);

// The way an account goes: to the trash, back, or for good. A trashed account keeps everything
// (its sign-in included) until its purge, which cannot be one transaction: the keychain and the
// disk are outside the database. So the purge is marked first, its steps run in order, and the
// mark goes last; a purge cut short is finished by the next sweep.
class AccountTrash {
 public:
  AccountTrash(Poisonable<SqliteStore>& store, EnvironmentSupervisor& environments,
               AccountProxies& proxies, std::filesystem::path profiles_root)
      : store_(store),
        environments_(environments),
        proxies_(proxies),
        profiles_root_(std::move(profiles_root)) {}

  // Moves a live account to the trash and stops its browser until no process of its profile is
  // left (`account.still_running` when one is; the account stays in the trash).
  boost::asio::awaitable<Status> trash(std::int64_t account_id);
  // Brings a trashed account back as it was.
  Status restore(std::int64_t account_id);
  // Removes a trashed account for good: the rows naming it (its shops among them), its exit
  // password (keychain item and sealed copy), its row, then its profile directory.
  boost::asio::awaitable<Status> purge(std::int64_t account_id);
  // Finishes every purge that was cut short, then purges the accounts whose time in the trash
  // is over. A purge that fails is logged and tried again by the next sweep.
  boost::asio::awaitable<void> sweep();

 private:
  boost::asio::awaitable<Status> stop_browser(std::int64_t account_id);
  boost::asio::awaitable<Status> finish(PurgeMark mark);

  Poisonable<SqliteStore>& store_;
  EnvironmentSupervisor& environments_;
  AccountProxies& proxies_;
  std::filesystem::path profiles_root_;
};

}  // namespace merxel
