#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/environment.hpp"
#include "browser/input.hpp"
#include "browser/pages.hpp"
#include "browser/probe.hpp"
#include "browser/snapshot.hpp"
#include "commands/command.hpp"
#include "commands/view_target.hpp"

namespace merxel {

namespace asio = boost::asio;

std::expected<ViewTarget, std::string> read_view_target(AppState& state, std::int64_t account_id) {
  auto store = state.store.lock();
  if (!store) return std::unexpected(store.error());
  auto account = (*store)->get_account(account_id);
  if (!account) return std::unexpected(to_err(account.error()));
  auto platform = (*store)->get_platform(account->platform_id);
  if (!platform) return std::unexpected(to_err(platform.error()));
  return ViewTarget{account->debug_port, host_of(*platform)};
}

namespace {

// The account's browser made ready headless, by the environment command that owns that step;
// its port. Reached through the command table until that step is offered as a function.
asio::awaitable<std::expected<std::uint16_t, std::string>> embed_environment(
    AppState& state, std::int64_t account_id) {
  static const CommandTable table = build_command_table();
  const Command* embed = table.find("embed_browser");
  if (!embed || !embed->task)
    co_return std::unexpected(std::string("unknown command `embed_browser`"));
  nlohmann::json args = {{"accountId", account_id}};
  auto port = co_await embed->task(state, Args("embed_browser", std::move(args)));
  if (!port) co_return std::unexpected(port.error());
  if (!port->is_number_unsigned())
    co_return std::unexpected(std::string("embed_browser: ") + port->dump());
  co_return port->get<std::uint16_t>();
}

// A browser that has just been started lists its page, and shows the page's document, a moment
// after its port opens; on a busy machine that moment outlasts the pause after the start.
// Probing before would fail with "没有可用的页面", or read an empty "about:blank", although
// nothing is wrong. So the page's document is awaited, within a bound; after the bound the
// probe reports whatever it finds.
asio::awaitable<void> await_started_page(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto shown = co_await current_url("", port);
    if (shown && !shown->empty() && *shown != "about:blank") co_return;
    co_await pause_for(std::chrono::milliseconds(200));
  }
}

asio::awaitable<Outcome> probe_identity_command(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto target = read_view_target(state, account_id);
  if (!target) co_return std::unexpected(target.error());
  // A probe that works leaves the browser as it is: a headed login window stays headed.
  if (auto first = co_await probe_identity(target->host, target->port)) co_return to_json(*first);
  auto port = co_await embed_environment(state, account_id);
  if (!port) co_return std::unexpected(port.error());
  co_await await_started_page(*port);
  auto second = co_await probe_identity(target->host, *port);
  if (!second) co_return std::unexpected(to_err(second.error()));
  co_return to_json(*second);
}

// Runs one page operation for the account's environment; "环境尚未启动" without a port.
template <typename Operation>
asio::awaitable<Outcome> on_page(AppState& state, std::int64_t account_id, Operation operation) {
  auto target = read_view_target(state, account_id);
  if (!target) co_return std::unexpected(target.error());
  if (!target->port) co_return std::unexpected(std::string(kEnvironmentNotStarted));
  co_return co_await operation(*target->port, std::move(target->host));
}

Outcome null_or_error(const Status& done) {
  if (!done) return std::unexpected(to_err(done.error()));
  return Json(nullptr);
}

asio::awaitable<Outcome> browser_frame(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const auto quality = args.opt_int_in("quality", 0, 255);
  const auto scale = args.opt_f64("scale");
  co_return co_await on_page(
      state, account_id, [&](std::uint16_t port, std::string host) -> asio::awaitable<Outcome> {
        auto picture =
            co_await snapshot(port, std::move(host),
                              quality ? static_cast<std::uint8_t>(*quality) : kDefaultJpegQuality,
                              scale.value_or(kDefaultSnapshotScale));
        if (!picture) co_return std::unexpected(to_err(picture.error()));
        co_return Json(std::move(*picture));
      });
}

asio::awaitable<Outcome> browser_click(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const double x = args.f64("x");
  const double y = args.f64("y");
  co_return co_await on_page(state, account_id,
                             [&](std::uint16_t port, std::string host) -> asio::awaitable<Outcome> {
                               co_return null_or_error(co_await click(port, std::move(host), x, y));
                             });
}

asio::awaitable<Outcome> browser_key(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  std::string key = args.text("key");
  // The port is checked first; `press_key` refuses an unknown name before it connects.
  co_return co_await on_page(
      state, account_id, [&](std::uint16_t port, std::string host) -> asio::awaitable<Outcome> {
        co_return null_or_error(co_await press_key(port, std::move(host), std::move(key)));
      });
}

asio::awaitable<Outcome> browser_text(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  std::string text = args.text("text");
  co_return co_await on_page(
      state, account_id, [&](std::uint16_t port, std::string host) -> asio::awaitable<Outcome> {
        co_return null_or_error(co_await insert_text(port, std::move(host), std::move(text)));
      });
}

asio::awaitable<Outcome> browser_scroll(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const double dy = args.f64("dy");
  co_return co_await on_page(state, account_id,
                             [&](std::uint16_t port, std::string host) -> asio::awaitable<Outcome> {
                               co_return null_or_error(co_await scroll(port, std::move(host), dy));
                             });
}

}  // namespace

void register_view_commands(CommandTable& table) {
  table.add_task("probe_identity", probe_identity_command);
  table.add_task("browser_frame", browser_frame);
  table.add_task("browser_click", browser_click);
  table.add_task("browser_key", browser_key);
  table.add_task("browser_text", browser_text);
  table.add_task("browser_scroll", browser_scroll);
}

}  // namespace merxel
