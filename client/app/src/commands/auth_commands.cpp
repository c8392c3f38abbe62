// The four sign-in commands: thin doors to the session runtime.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/auth_runtime.hpp"
#include "commands/command_table.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// Both getters in this group run before the first suspension, so a missing or mistyped argument
// ends the call as an ArgError with nothing sent. Success carries no data, hence the null reply.
asio::awaitable<Outcome> auth_send_code(AppState& state, Args args) {
  std::string email = args.text("email");
  MERXEL_CO_CHECK(co_await state.auth->client().send_code(std::move(email)));
  co_return Json(nullptr);
}

asio::awaitable<Outcome> auth_login(AppState& state, Args args) {
  std::string email = args.text("email");
  std::string code = args.text("code");
  MERXEL_CO_TRY(const auto tokens, co_await state.auth->login(std::move(email), std::move(code)));
  // The reply is the session DTO built from the tokens, in the same shape that auth_restore
  // answers with.
  co_return auth_session_dto(tokens).to_json();
}

asio::awaitable<Outcome> auth_restore(AppState& state, Args) {
  MERXEL_CO_TRY(const auto tokens, co_await state.auth->restore());
  // Having no session to restore is a normal answer, not an error: the page gets null here, while
  // a restore that failed has already returned its error above.
  if (!tokens) co_return Json(nullptr);
  co_return auth_session_dto(*tokens).to_json();
}

asio::awaitable<Outcome> auth_logout(AppState& state, Args) {
  MERXEL_CO_CHECK(co_await state.auth->logout());
  co_return Json(nullptr);
}

}  // namespace

void register_auth_commands(CommandTable& table) {
  table.add_task("auth_send_code", auth_send_code);
  table.add_task("auth_login", auth_login);
  table.add_task("auth_restore", auth_restore);
  table.add_task("auth_logout", auth_logout);
}

}  // namespace merxel
