// The trash and the purge against a real SQLite file and a keychain that can be made to refuse:
// a purge cut short keeps its mark and is finished by the next sweep, and a profile is removed
// only inside the profiles folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/thread_pool.hpp>

#include "browser/browser_start.hpp"
#include "browser/environment_supervisor.hpp"
#include "common/task_group.hpp"
#include "proxy/account_proxies.hpp"
#include "store/sqlite_store.hpp"
#include "support/cdp_run.hpp"
#include "support/proxy_fake_vault.hpp"
#include "support/temp_dir.hpp"
#include "trash/account_trash.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using test::run_co;

class Trash : public ::testing::Test {
 protected:
  Trash() {
    auto s = SqliteStore::open((tmp / "merxel.db").string());
    EXPECT_TRUE(s && s->migrate() && s->seed());
    store.emplace(std::move(*s));
    proxies.emplace(*store,
                    ProxyPasswords(vault.backend(), [] { return Result<std::string>("m"); }));
    host.emplace(*store, tasks, *proxies);
    environments.emplace(*store, *host);
    trash.emplace(*store, *environments, *proxies, profiles);
  }
  ~Trash() override { tasks.stop(std::chrono::seconds(5)); }

  std::int64_t shop_with_password() {
    std::optional<Account> a;
    {
      auto s = store->lock();
      a = (*s)->create_account(1, "shop", (profiles / "shop-1").string()).value_or(Account{});
      EXPECT_TRUE((*s)->finish_login({.account_id = a->id, .shop_name = "店"}));
    }
    std::ofstream(profiles / "shop-1" / "Cookies") << "session";
    ProxyChange change{.fields = {.scheme = "http",
                                  .host = "127.0.0.1",
                                  .port = 3128,
                                  .username = "u",
                                  .password = "pw"},
                       .password = PasswordChange::Replace};
    EXPECT_TRUE(proxies->set(a->id, change));
    return a->id;
  }
  bool has_row(std::int64_t id) {
    auto s = store->lock();
    return (*s)->get_account(id).has_value();
  }
  std::size_t marks() {
    auto s = store->lock();
    return (*s)->purge_marks()->size();
  }

  test::TempDir tmp;
  fs::path profiles = tmp / "profiles";
  test::FakeVault vault;
  boost::asio::thread_pool pool{1};
  TaskGroup tasks{pool.get_executor()};
  std::optional<Poisonable<SqliteStore>> store;
  std::optional<AccountProxies> proxies;
  std::optional<ChromiumHost> host;
  std::optional<EnvironmentSupervisor> environments;
  std::optional<AccountTrash> trash;
};

TEST_F(Trash, APurgeTheKeychainRefusesKeepsItsMarkAndTheNextSweepFinishesIt) {
  const auto id = shop_with_password();
  ASSERT_EQ(vault.items.size(), 1u);
  ASSERT_TRUE(run_co(trash->trash(id)));
  EXPECT_EQ(run_co(trash->purge(id + 1)).error().code(), "store");

  vault.refuse = true;
  auto cut = run_co(trash->purge(id));
  ASSERT_FALSE(cut);
  // Its shops went before the keychain refused; its row, its profile and the mark are still
  // there, and the person sees it neither in the lists nor in the trash.
  {
    auto s = store->lock();
    EXPECT_TRUE((*s)->list_shops(id)->empty());
    EXPECT_TRUE((*s)->list_accounts(std::nullopt)->empty());
    EXPECT_TRUE((*s)->list_trash()->empty());
  }
  EXPECT_TRUE(has_row(id));
  EXPECT_TRUE(fs::exists(profiles / "shop-1" / "Cookies"));
  EXPECT_EQ(marks(), 1u);
  EXPECT_FALSE(trash->restore(id));

  vault.refuse = false;
  run_co([&]() -> boost::asio::awaitable<bool> {
    co_await trash->sweep();
    co_return true;
  }());
  EXPECT_TRUE(vault.items.empty());
  EXPECT_FALSE(has_row(id));
  EXPECT_FALSE(fs::exists(profiles / "shop-1"));
  EXPECT_EQ(marks(), 0u);
  EXPECT_TRUE(fs::is_directory(profiles));
}

TEST(ProfileRemoval, OnlyADirectoryDirectlyInsideTheProfilesFolderGoes) {
  test::TempDir tmp;
  const fs::path profiles = tmp / "profiles";
  const fs::path outside = tmp / "outside";
  fs::create_directories(profiles / "a" / "nested");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, profiles / "link");
  fs::create_directory_symlink(outside, profiles / "a" / "inner-link");
  // What is asked to go, what must be gone after it (nothing when it is refused), and what must
  // still be there.
  struct Case {
    fs::path path;
    fs::path gone;
    fs::path survivor;
  };
  const Case cases[] = {
      {profiles / "a" / "nested", {}, profiles / "a" / "nested"},
      {outside, {}, outside / "keep"},
      {profiles / ".." / "outside", {}, outside / "keep"},
      {profiles, {}, profiles},
      {"profiles/a", {}, profiles / "a"},
      {profiles / "link", profiles / "link", outside / "keep"},
      {profiles / "a", profiles / "a", outside / "keep"},
      {profiles / "never-made", profiles / "never-made", profiles},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(remove_profile_dir(profiles, c.path.string())) << c.path;
    if (!c.gone.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.gone))) << c.path;
    }
    EXPECT_TRUE(fs::exists(c.survivor)) << c.path;
  }
}

}  // namespace
}  // namespace merxel
