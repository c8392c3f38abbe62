// An account's life after its sign-in: edited, deleted to the trash, restored or purged.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "account/account_rules.hpp"
#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/streams.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

Result<AccountEdit> read_edit(const Args& args) {
  AccountEdit edit;
  if (auto label = args.opt_text("label")) {
    MERXEL_TRY(edit.label, account_label(*label));
  }
  // A remark given as null or empty clears it; one left out stays.
  if (args.has("remark")) {
    MERXEL_TRY(edit.remark, account_remark(args.opt_text("remark").value_or("")));
  }
  return edit;
}

Outcome update_account(AppState& state, const Args& args) {
  const std::int64_t account_id = args.i64("accountId");
  MERXEL_TRY(const AccountEdit edit, read_edit(args));
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_TRY(const Account account, store->update_account(account_id, edit));
  return to_json(account);
}

Result<Json> account_json(AppState& state, std::int64_t account_id) {
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_TRY(const Account account, store->get_account(account_id));
  return to_json(account);
}

asio::awaitable<Outcome> delete_account(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  end_stream(state, account_id);
  MERXEL_CO_CHECK(co_await state.trash.trash(account_id));
  co_return account_json(state, account_id);
}

Outcome restore_account(AppState& state, const Args& args) {
  const std::int64_t account_id = args.i64("accountId");
  MERXEL_CHECK(state.trash.restore(account_id));
  return account_json(state, account_id);
}

asio::awaitable<Outcome> purge_account(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  end_stream(state, account_id);
  MERXEL_CO_CHECK(co_await state.trash.purge(account_id));
  Json answer = Json::object();
  answer["accountId"] = account_id;
  answer["purged"] = true;
  co_return answer;
}

}  // namespace

void register_account_commands(CommandTable& table) {
  table.add_main("update_account", update_account);
  table.add_task("delete_account", delete_account);
  table.add_main("restore_account", restore_account);
  table.add_task("purge_account", purge_account);
}

}  // namespace merxel
