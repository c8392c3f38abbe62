// Accounts edited, deleted to the trash, restored and purged, and their groups, through the
// dispatcher on a real SQLite file and the real keychain. The browser side of a delete is in
// functional/account_delete_browser_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "os/secret_store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::outcome_of;

// The code of a failed call, "ok" for a success.
std::string code_of(const Reply& r) {
  return r ? "ok" : r.error().code;
}

SecretItem proxy_item(std::int64_t account_id) {
  return {"app.merxel.desktop", "proxy-" + std::to_string(account_id)};
}

// Waits, bounded, for `done`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds bound = 10s) {
  for (auto until = std::chrono::steady_clock::now() + bound;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class AccountCommands : public ::testing::Test {
 protected:
  // The keychain is one for all the tests that run beside each other: the accounts here get ids
  // of this process's own.
  std::int64_t make_account(const std::string& label) {
    auto made = app.create_own_account({{"platformId", 1}, {"label", label}});
    EXPECT_TRUE(made) << outcome_of(made);
    return made ? (*made)["id"].get<std::int64_t>() : 0;
  }
  Account stored(std::int64_t id) {
    auto store = app.state().store.lock();
    return (*store)->get_account(id).value_or(Account{});
  }
  std::vector<std::int64_t> ids(const Reply& list) {
    std::vector<std::int64_t> out;
    if (list) {
      for (const auto& a : *list) out.push_back(a["id"]);
    }
    return out;
  }
  // A password for the account's exit, kept in the keychain.
  void give_proxy_password(std::int64_t id) {
    auto set = app.call("set_account_proxy", {{"accountId", id},
                                              {"proxy",
                                               {{"scheme", "http"},
                                                {"host", "127.0.0.1"},
                                                {"port", 3128},
                                                {"username", "u"},
                                                {"password", "pw"}}}});
    ASSERT_TRUE(set) << outcome_of(set);
  }

  test::TestApp app;
};

TEST_F(AccountCommands, UpdateFollowsTheLabelAndRemarkRules) {
  const auto id = make_account("店");
  const std::string sixty(60, 'x');
  struct Case {
    Json args;
    std::string code;
    Json label;
    Json remark;
  };
  const std::vector<Case> cases = {
      {{{"label", "  新名称 "}}, "ok", "新名称", nullptr},
      {{{"remark", " 华东仓 "}}, "ok", "新名称", "华东仓"},
      {{{"label", sixty}}, "ok", sixty, "华东仓"},
      {{{"label", sixty + "y"}}, "account.bad_label", sixty, "华东仓"},
      {{{"label", "   "}}, "account.bad_label", sixty, "华东仓"},
      {{{"remark", std::string(201, 'r')}}, "account.bad_remark", sixty, "华东仓"},
      {{{"label", 5}}, "command.bad_args", sixty, "华东仓"},
      {{{"remark", nullptr}}, "ok", sixty, nullptr},
      {{{"label", "a"}, {"remark", ""}}, "ok", "a", nullptr},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["accountId"] = id;
    auto r = app.call("update_account", args);
    EXPECT_EQ(code_of(r), c.code) << args;
    const Account a = stored(id);
    EXPECT_EQ(Json(a.label), c.label) << args;
    EXPECT_EQ(a.remark ? Json(*a.remark) : Json(nullptr), c.remark) << args;
    if (r) {
      EXPECT_EQ((*r)["label"], c.label);
      EXPECT_EQ((*r)["remark"], c.remark);
    }
  }
  EXPECT_EQ(code_of(app.call("update_account", {{"accountId", 999}, {"label", "x"}})),
            "account.not_found");
  auto listed = app.call("list_accounts");
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)[0].contains("remark"));
  EXPECT_TRUE((*listed)[0].contains("group_id"));
}

TEST_F(AccountCommands, GroupsAreMadeChangedAndDeletedWithoutTheirAccounts) {
  const auto a = make_account("a");
  const auto b = make_account("b");
  struct Case {
    const char* command;
    Json args;
    std::string code;
  };
  auto north = app.call("create_group", {{"name", " 华北 "}, {"color", "#AA0000"}});
  ASSERT_TRUE(north) << outcome_of(north);
  EXPECT_EQ((*north)["name"], "华北");
  EXPECT_EQ((*north)["color"], "#aa0000");
  const std::int64_t g = (*north)["id"];
  const std::vector<Case> cases = {
      {"create_group", {{"name", "华北"}, {"color", "#00aa00"}}, "group.name_taken"},
      {"create_group", {{"name", ""}, {"color", "#00aa00"}}, "group.bad_name"},
      {"create_group", {{"name", "华南"}, {"color", "green"}}, "group.bad_color"},
      {"create_group", {{"name", "华南"}}, "command.bad_args"},
      {"update_group", {{"groupId", g}, {"color", "#00AA00"}}, "ok"},
      {"update_group", {{"groupId", 999}, {"name", "x"}}, "group.not_found"},
      {"set_account_group", {{"accountIds", Json::array()}, {"groupId", g}}, "command.bad_args"},
      {"set_account_group", {{"accountIds", {a, 999}}, {"groupId", g}}, "account.not_found"},
      {"set_account_group", {{"accountIds", {a}}, {"groupId", 999}}, "group.not_found"},
      {"set_account_group", {{"accountIds", {a, b}}, {"groupId", g}}, "ok"},
      {"delete_group", {{"groupId", 999}}, "group.not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(app.call(c.command, c.args)), c.code) << c.command << " " << c.args;
  }
  auto groups = app.call("list_groups");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0]["color"], "#00aa00");
  EXPECT_EQ(stored(a).group_id, g);
  ASSERT_EQ(code_of(app.call("delete_group", {{"groupId", g}})), "ok");
  EXPECT_EQ(stored(a).group_id, std::nullopt);
  EXPECT_EQ(ids(app.call("list_accounts")).size(), 2u);
  EXPECT_TRUE(app.call("list_groups")->empty());
}

TEST_F(AccountCommands, DeletedAccountsWaitInTheTrashAndComeBackAsTheyWere) {
  const auto kept = make_account("kept");
  const auto gone = make_account("gone");
  ASSERT_TRUE(app.call("finish_login", {{"accountId", gone}, {"shopName", "旗舰店"}}));
  const fs::path profile = stored(gone).profile_path.value_or("");
  ASSERT_TRUE(fs::is_directory(profile));

  auto deleted = app.call("delete_account", {{"accountId", gone}});
  ASSERT_TRUE(deleted) << outcome_of(deleted);
  EXPECT_TRUE((*deleted)["deleted_at"].is_string());
  EXPECT_TRUE((*deleted)["purge_at"].is_string());
  EXPECT_EQ(ids(app.call("list_accounts")), std::vector<std::int64_t>{kept});
  EXPECT_EQ(ids(app.call("list_accounts", {{"trash", true}})), std::vector<std::int64_t>{gone});
  EXPECT_EQ(code_of(app.call("delete_account", {{"accountId", gone}})), "account.not_found");
  EXPECT_EQ(code_of(app.call("update_account", {{"accountId", gone}, {"label", "x"}})),
            "account.not_found");
  EXPECT_EQ(code_of(app.call("restore_account", {{"accountId", kept}})), "account.not_in_trash");
  EXPECT_EQ(code_of(app.call("purge_account", {{"accountId", kept}})), "account.not_in_trash");
  // Nothing of it is removed while it waits, and nothing starts it: a stale page or a script
  // naming it finds it gone.
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(app.call("list_shops", {{"accountId", gone}})->size(), 1u);
  for (const char* start : {"embed_browser", "open_login_window", "detach_browser"}) {
    EXPECT_EQ(code_of(app.call(start, {{"accountId", gone}})), "account.not_found") << start;
  }

  auto back = app.call("restore_account", {{"accountId", gone}});
  ASSERT_TRUE(back) << outcome_of(back);
  EXPECT_EQ((*back)["state"], "normal");
  EXPECT_EQ((*back)["label"], "旗舰店");
  EXPECT_EQ(ids(app.call("list_accounts")).size(), 2u);
  EXPECT_TRUE(app.call("list_accounts", {{"trash", true}})->empty());
}

TEST_F(AccountCommands, PurgeLeavesNoShopRowKeychainItemOrProfile) {
  ASSERT_TRUE(secret_store_connect())
      << "the keychain daemon is needed: run under scripts/test-env";
  const auto id = make_account("gone");
  ASSERT_TRUE(app.call("finish_login", {{"accountId", id}, {"shopName", "店"}}));
  give_proxy_password(id);
  ASSERT_EQ(secret_read(proxy_item(id)).value_or(std::nullopt), "pw");
  const fs::path profile = stored(id).profile_path.value_or("");
  std::ofstream(profile / "Cookies") << "session";

  ASSERT_TRUE(app.call("delete_account", {{"accountId", id}}));
  auto purged = app.call("purge_account", {{"accountId", id}});
  ASSERT_TRUE(purged) << outcome_of(purged);
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
  EXPECT_TRUE(fs::is_directory(app.data_dir() / "profiles"));
  EXPECT_EQ(secret_read(proxy_item(id)).value_or("unreadable"), std::nullopt);
  EXPECT_TRUE(app.call("list_shops", {{"accountId", id}})->empty());
  EXPECT_TRUE(app.call("list_accounts", {{"trash", true}})->empty());
  auto store = app.state().store.lock();
  EXPECT_FALSE((*store)->get_account(id));
  EXPECT_TRUE((*store)->purge_marks()->empty());
}

TEST_F(AccountCommands, APurgeNeverFollowsAProfileOutOfTheProfilesFolder) {
  test::TempDir outside;
  std::ofstream(outside / "keep.txt") << "not the app's";
  // A profile that is a link to a directory elsewhere, and one whose path is elsewhere.
  const auto linked = make_account("linked");
  const fs::path link = stored(linked).profile_path.value_or("");
  fs::remove_all(link);
  fs::create_directory_symlink(outside.path(), link);
  const auto elsewhere = make_account("elsewhere");
  {
    auto store = app.state().store.lock();
    ASSERT_TRUE((*store)->exec("UPDATE accounts SET profile_path = '" + outside.path().string() +
                               "' WHERE id = " + std::to_string(elsewhere)));
  }
  for (const auto id : {linked, elsewhere}) {
    ASSERT_TRUE(app.call("delete_account", {{"accountId", id}}));
    auto purged = app.call("purge_account", {{"accountId", id}});
    ASSERT_TRUE(purged) << outcome_of(purged);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(AccountCommands, APurgeCutShortAfterTheRowWentFinishesAtTheNextStart) {
  ASSERT_TRUE(secret_store_connect())
      << "the keychain daemon is needed: run under scripts/test-env";
  const auto cut = make_account("cut");
  const auto due = make_account("due");
  give_proxy_password(cut);
  const fs::path cut_profile = stored(cut).profile_path.value_or("");
  const fs::path due_profile = stored(due).profile_path.value_or("");
  ASSERT_TRUE(app.call("delete_account", {{"accountId", cut}}));
  ASSERT_TRUE(app.call("delete_account", {{"accountId", due}}));
  {
    // Where the purge stood when the last run ended: marked, rows and row gone, the keychain
    // item and the profile still there. And one account whose seven days are over.
    auto store = app.state().store.lock();
    ASSERT_TRUE((*store)->mark_purge(cut));
    ASSERT_TRUE((*store)->remove_account_traces(cut));
    ASSERT_TRUE((*store)->remove_account_row(cut));
    ASSERT_TRUE((*store)->exec(
        "UPDATE accounts SET deleted_at = datetime('now', 'localtime', '-8 days') WHERE id = " +
        std::to_string(due)));
  }
  ASSERT_EQ(secret_read(proxy_item(cut)).value_or(std::nullopt), "pw");
  app.close();
  ASSERT_TRUE(fs::is_directory(cut_profile));
  auto kept = secret_read(proxy_item(cut));
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(*kept, "pw");

  test::TestApp again(app.data_dir());
  EXPECT_TRUE(eventually([&] {
    auto store = again.state().store.lock();
    return !fs::exists(cut_profile) && !fs::exists(due_profile) &&
           (*store)->purge_marks()->empty() && !(*store)->get_account(due);
  }));
  EXPECT_EQ(secret_read(proxy_item(cut)).value_or("unreadable"), std::nullopt);
}

}  // namespace
}  // namespace merxel
