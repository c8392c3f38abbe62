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

namespace {

asio::awaitable<Outcome> probe_identity_command(AppState& state, Args args) {
  MERXEL_CO_TRY(const auto probe, co_await state.environments.probe(args.i64("accountId")));
  co_return to_json(probe);
}

// Runs one input act on the account's page, on the connection the environment keeps for its
// viewers; "环境尚未启动" without a port. Input is someone looking at the page, as a picture is.
// These acts' coordinates are the pictures' locked viewport's, so the lock comes first.
asio::awaitable<Outcome> on_page(AppState& state, std::int64_t account_id, KeptPages::Act act) {
  MERXEL_CO_CHECK(co_await state.environments.with_page(
      account_id, PageFor::Viewer, [&act](Page& page) -> asio::awaitable<Status> {
        co_return co_await page.act([&act](Cdp& cdp) -> asio::awaitable<Status> {
          MERXEL_CO_CHECK(co_await lock_viewport(cdp));
          co_return co_await act(cdp);
        });
      }));
  co_return Json(nullptr);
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
  co_return co_await on_page(state, account_id, [x, y](Cdp& page) { return click(page, x, y); });
}

asio::awaitable<Outcome> browser_key(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  std::string key = args.text("key");
  // A missing port comes first; then an unknown name is refused before anything connects,
  // even to ask whether the browser is the account's or to show a parked page again.
  MERXEL_CO_CHECK(co_await state.environments.with_page(
      account_id, PageFor::Check, [&key](Page& page) -> asio::awaitable<Status> {
        if (!page.port()) co_return fail(not_started());
        if (!named_key(key)) co_return fail(unknown_key(key));
        co_return Status{};
      }));
  co_return co_await on_page(state, account_id,
                             [&key](Cdp& page) { return press_key(page, std::move(key)); });
}

asio::awaitable<Outcome> browser_text(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  std::string text = args.text("text");
  co_return co_await on_page(state, account_id,
                             [&text](Cdp& page) { return insert_text(page, std::move(text)); });
}

asio::awaitable<Outcome> browser_scroll(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const double dy = args.f64("dy");
  co_return co_await on_page(state, account_id, [dy](Cdp& page) { return scroll(page, dy); });
}

// Every event of the list is checked before anything connects; then they go out in order on
// one connection to the page, each once.
asio::awaitable<Outcome> browser_input(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  auto events = read_input_events(args.value("events"));
  if (!events) args.refuse("events", events.error());
  // On the connection the environment keeps for its viewers, as the picture and the stream.
  std::optional<InputOutcome> outcome;
  MERXEL_CO_CHECK(co_await state.environments.with_page(
      account_id, PageFor::Viewer, [&](Page& page) -> asio::awaitable<Status> {
        co_return co_await page.act([&](Cdp& cdp) -> asio::awaitable<Status> {
          MERXEL_CO_TRY(outcome, co_await send_input(cdp, std::move(*events)));
          co_return Status{};
        });
      }));
  co_return to_json(*outcome);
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
