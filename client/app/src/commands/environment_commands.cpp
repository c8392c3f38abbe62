#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command_table.hpp"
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
  co_await state.environments.stop(account_id);
  state.events.emit<event::Environment>({.account_id = account_id});
  Json answer = Json::object();
  answer["accountId"] = account_id;
  answer["stopped"] = true;
  co_return answer;
}

asio::awaitable<Outcome> environment_usage(AppState& state, Args) {
  MERXEL_CO_TRY(const auto running, co_await state.environments.usage());
  Json list = Json::array();
  for (const auto& one : running) list.push_back(to_json(one));
  Json answer = Json::object();
  answer["environments"] = std::move(list);
  co_return answer;
}

}  // namespace

void register_environment_commands(CommandTable& table) {
  table.add_task("stop_browser", stop_browser);
  table.add_task("environment_usage", environment_usage);
}

}  // namespace merxel
