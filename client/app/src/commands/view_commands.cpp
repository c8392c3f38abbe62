#include "commands/view_commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/browser_input.hpp"
#include "browser/input.hpp"
#include "browser/pages.hpp"
#include "browser/probe.hpp"
#include "browser/snapshot.hpp"
#include "browser/viewport.hpp"
#include "cdp/cdp.hpp"
#include "commands/command_table.hpp"

namespace merxel {

namespace asio = boost::asio;

asio::awaitable<Result<ViewTarget>> read_view_target(AppState& state, std::int64_t account_id,
                                                     PageFor use) {
  MERXEL_CO_TRY(auto target, co_await state.environments.page_target(account_id, use));
  if (!target.port) co_return fail(not_started());
  if (!target.ours) co_return fail(no_page());
  co_return ViewTarget{*target.port, std::move(target.host)};
}

namespace {

asio::awaitable<Outcome> probe_identity_command(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  // A probe that works leaves the browser as it is: a headed login window stays headed.
  if (auto target = co_await read_view_target(state, account_id, PageFor::Check)) {
    if (auto first = co_await probe_identity(target->host, target->port)) {
      co_return to_json(*first);
    }
  }
  MERXEL_CO_TRY(const auto port,
                co_await state.environments.ensure_headless(account_id, PageFor::Check));
  MERXEL_CO_TRY(auto target, co_await state.environments.page_target(account_id, PageFor::Check));
  MERXEL_CO_TRY(const auto second, co_await probe_identity(std::move(target.host), port));
  co_return to_json(second);
}

// Runs one input operation for the account's environment; "环境尚未启动" without a port. Input is
// someone looking at the page, as a picture is.
template <typename Operation>
asio::awaitable<Outcome> on_page(AppState& state, std::int64_t account_id, Operation operation) {
  MERXEL_CO_TRY(auto target, co_await read_view_target(state, account_id, PageFor::Viewer));
  co_return co_await operation(target.port, std::move(target.host));
}

Outcome null_or_error(const Status& done) {
  if (!done) return fail(done.error());
  return Json(nullptr);
}

asio::awaitable<Outcome> browser_frame(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const auto quality = args.opt_int_in("quality", 0, 255);
  const auto scale = args.opt_f64("scale");
  MERXEL_CO_TRY(auto picture,
                co_await state.environments.picture(
                    account_id,
                    {.quality = quality ? static_cast<std::uint8_t>(*quality) : kDefaultJpegQuality,
                     .scale = scale.value_or(kDefaultSnapshotScale)}));
  co_return Json(std::move(picture));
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
  // A missing port comes first; then an unknown name is refused before anything connects,
  // even to ask whether the browser is the account's.
  MERXEL_CO_TRY(const auto stored, state.environments.stored_target(account_id));
  if (!stored.port) co_return fail(not_started());
  if (!named_key(key)) {
    co_return fail(AppError::browser(error_code::kBrowserUnknownKey, "不支持的按键: " + key));
  }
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

// Every event of the list is checked before anything connects; then they go out in order on
// one connection to the page, each once.
asio::awaitable<Outcome> browser_input(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto events = read_input_events(args.value("events"));
  if (!events) args.refuse("events", events.error());
  MERXEL_CO_TRY(auto target, co_await read_view_target(state, account_id, PageFor::Viewer));
  // The page's viewport is left as the workspace laid it out: a connection that locked it
  // would undo that lock when it ends.
  MERXEL_CO_TRY(auto page, co_await open_page(target.port, std::move(target.host)));
  MERXEL_CO_TRY(auto outcome, co_await send_input(page, std::move(*events)));
  co_return to_json(outcome);
}

}  // namespace

void register_view_commands(CommandTable& table) {
  table.add_task("probe_identity", probe_identity_command);
  table.add_task("browser_frame", browser_frame);
  table.add_task("browser_click", browser_click);
  table.add_task("browser_key", browser_key);
  table.add_task("browser_text", browser_text);
  table.add_task("browser_scroll", browser_scroll);
  table.add_task("browser_input", browser_input);
}

}  // namespace merxel
