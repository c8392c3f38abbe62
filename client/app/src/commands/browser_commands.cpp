#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/pages.hpp"
#include "commands/command_table.hpp"
#include "commands/dialog_json.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// A switch to a window, with the dialogs of the headless page it dismissed first: the window
// starts its page anew, and the question would be lost unsaid.
Json to_json(const LaunchedWindow& window, const std::vector<PageDialog>& dismissed) {
  Json j = Json::object();
  j["pid"] = window.pid;
  j["port"] = window.port;
  j["url"] = window.url;
  j["dismissedDialogs"] = to_json(dismissed);
  return j;
}

asio::awaitable<Outcome> open_login_window(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const auto dismissed = co_await state.browser_host.dialogs().dismiss_all(account_id);
  MERXEL_CO_TRY(const auto window, co_await state.environments.open_login(account_id));
  co_return to_json(window, dismissed);
}

asio::awaitable<Outcome> login_status(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  LoginStatus current;
  MERXEL_CO_CHECK(co_await state.environments.with_page(
      account_id, PageFor::Check, [&current](Page& page) -> asio::awaitable<Status> {
        const bool own = co_await page.ours();
        if (!page.port() || own) {
          current = co_await status(page.host(), page.home_host(), page.port());
        } else {
          // Whatever else answers on the stored port is not the account's browser: to the user
          // the environment's port is silent.
          current.port = page.port();
          current.note = kPortSilentNote;
        }
        co_return Status{};
      }));
  if (current.logged_in) {
    // Marking is a side effect of polling; a failure here must not hide the status.
    if (auto store = state.store.lock()) (void)(*store)->mark_logged_in(account_id);
  }
  co_return to_json(current);
}

asio::awaitable<Outcome> embed_browser(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  // The view asks for the page: it is what the user looks at now.
  MERXEL_CO_TRY(const auto port,
                co_await state.environments.ensure_headless(account_id, PageFor::Viewer));
  state.budget->request_check();
  co_return Json(port);
}

asio::awaitable<Outcome> detach_browser(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  const auto dismissed = co_await state.browser_host.dialogs().dismiss_all(account_id);
  MERXEL_CO_TRY(const auto window, co_await state.environments.show_headed(account_id));
  state.budget->request_check();
  co_return to_json(window, dismissed);
}

}  // namespace

void register_browser_commands(CommandTable& table) {
  table.add_task("open_login_window", open_login_window);
  table.add_task("login_status", login_status);
  table.add_task("embed_browser", embed_browser);
  table.add_task("detach_browser", detach_browser);
}

}  // namespace merxel
