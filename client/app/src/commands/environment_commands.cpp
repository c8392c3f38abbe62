#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/dialog_json.hpp"
#include "event_catalogue.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

Json to_json(const EnvironmentUsage& usage) {
  Json j = Json::object();
  j["accountId"] = usage.account_id;
  j["pid"] = usage.pid;
  j["headless"] = usage.headless;
  j["parked"] = usage.parked;
  j["state"] = name_of(usage.state);
  j["processes"] = usage.processes;
  j["rssBytes"] = usage.rss_bytes;
  j["pssBytes"] = usage.pss_bytes;
  j["cpuShare"] = usage.cpu_share ? Json(*usage.cpu_share) : Json(nullptr);
  return j;
}

asio::awaitable<Outcome> stop_browser(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  // An unknown account is the store's error, before anything is stopped.
  MERXEL_CO_CHECK(co_await state.environments.with_page(
      account_id, PageFor::Check, [](Page&) -> asio::awaitable<Status> { co_return Status{}; }));
  // A question the page still asks is dismissed, never left to die with the browser unsaid.
  const auto dismissed = co_await state.browser_host.dialogs().dismiss_all(account_id);
  co_await state.environments.stop(account_id);
  state.events.emit<event::Environment>({.account_id = account_id});
  Json answer = Json::object();
  answer["accountId"] = account_id;
  answer["stopped"] = true;
  answer["dismissedDialogs"] = to_json(dismissed);
  co_return answer;
}

asio::awaitable<Outcome> environment_usage(AppState& state, Args) {
  MERXEL_CO_TRY(const auto running, co_await state.environments.usage());
  Json list = Json::array();
  for (const auto& one : running) {
    Json row = to_json(one);
    // The dialog that waits in the environment's page, or null.
    const auto waiting = state.browser_host.dialogs().waiting(one.account_id);
    row["dialog"] = waiting.empty() ? Json(nullptr) : to_json(waiting.front());
    list.push_back(std::move(row));
  }
  Json answer = Json::object();
  answer["environments"] = std::move(list);
  co_return answer;
}

// Answers a dialog of the account's page as the person chose; without a tab, the only one
// that waits.
asio::awaitable<Outcome> answer_dialog(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const std::string tab_id = args.opt_text("tabId").value_or("");
  const bool accept = args.flag("accept");
  auto prompt_text = args.opt_text("promptText");
  // An unknown account is the store's error.
  MERXEL_CO_CHECK(co_await state.environments.with_page(
      account_id, PageFor::Check, [](Page&) -> asio::awaitable<Status> { co_return Status{}; }));
  MERXEL_CO_CHECK(co_await state.browser_host.dialogs().answer(account_id, tab_id, accept,
                                                               std::move(prompt_text)));
  Json answer = Json::object();
  answer["accountId"] = account_id;
  answer["answered"] = true;
  co_return answer;
}

}  // namespace

void register_environment_commands(CommandTable& table) {
  table.add_task("stop_browser", stop_browser);
  table.add_task("environment_usage", environment_usage);
  table.add_task("answer_dialog", answer_dialog);
}

}  // namespace merxel
