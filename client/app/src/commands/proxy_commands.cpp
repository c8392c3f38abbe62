// An account's exit proxy: set, shown without its password, and checked.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command_table.hpp"
#include "common/blocking_pool.hpp"
#include "proxy/egress_check.hpp"
#include "store/user_settings.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// `{scheme, host, port, username?, password?}`. A password left out keeps the stored one; null
// removes it.
ProxyChange read_change(const Args& proxy) {
  ProxyChange change{.fields = {.scheme = proxy.text("scheme"),
                                .host = proxy.text("host"),
                                .port = proxy.i64("port"),
                                .username = proxy.opt_text("username"),
                                .password = proxy.opt_text("password")}};
  if (change.fields.password) {
    change.password = PasswordChange::Replace;
  } else if (proxy.has("password")) {
    change.password = PasswordChange::Remove;
  }
  return change;
}

// The blocking parts of each command, decoded in plain functions before the coroutine suspends:
// g++ 12 mishandles optional temporaries held across a suspension inside a coroutine body.
std::function<Result<Account>()> set_proxy_job(AppState& state, const Args& args) {
  const std::int64_t account_id = args.i64("accountId");
  std::optional<ProxyChange> change;
  if (auto proxy = args.object_or_null("proxy")) change = read_change(*proxy);
  return [&state, account_id, change = std::move(change)] {
    return state.proxies.set(account_id, change);
  };
}

// The proxy to check: the one given, or the account's stored one with its password.
Result<ProxySettings> proxy_to_check(AppState& state, const Args& args) {
  if (auto given = args.opt_object("proxy")) {
    return make_proxy(read_change(*given).fields);
  }
  const std::int64_t account_id = args.i64("accountId");
  MERXEL_TRY(auto stored, state.proxies.resolve(account_id));
  if (!stored) {
    return fail(AppError::proxy(error_code::kProxyNotSet, "这个账号没有设置出口代理"));
  }
  return std::move(*stored);
}

Result<EgressCheckOptions> check_options(AppState& state) {
  MERXEL_TRY(auto store, state.store.lock());
  MERXEL_TRY(std::string url, read_text_setting(*store, kEgressCheckUrlKey));
  return EgressCheckOptions{.check_url = std::move(url)};
}

asio::awaitable<Outcome> set_account_proxy(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  // A visible window restarts only when the person said so: the page asks and sends it again.
  const ProxyChangeOptions options{.restart_window =
                                       args.opt_bool("restartWindow").value_or(false)};
  // The keychain may ask the person to unlock it: the change runs off the runtime's threads, and
  // a browser on the old exit restarts on the new one.
  auto job = set_proxy_job(state, args);
  MERXEL_CO_TRY(const Account account,
                co_await state.environments.change_proxy(account_id, std::move(job), options));
  co_return to_json(account);
}

asio::awaitable<Outcome> check_proxy(AppState& state, Args args) {
  MERXEL_CO_TRY(ProxySettings proxy,
                co_await run_blocking([&state, &args] { return proxy_to_check(state, args); }));
  MERXEL_CO_TRY(EgressCheckOptions options, check_options(state));
  MERXEL_CO_TRY(const EgressReport report, co_await check_egress(std::move(proxy), options));
  co_return to_json(report);
}

}  // namespace

void register_proxy_commands(CommandTable& table) {
  table.add_task("set_account_proxy", set_account_proxy);
  table.add_task("check_proxy", check_proxy);
}

}  // namespace merxel
