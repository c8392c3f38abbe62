/*
 * Evaluates JavaScript in a browser page over a DevTools connection opened for that one
 * evaluation, and hands back either its value or the failure as text. Both public functions block
 * on the same helper, which finds the page, connects and sends one request; they differ only in
 * what they make of the reply.
 */
#include "support/page_script.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "browser/pages.hpp"
#include "cdp/cdp.hpp"
#include "support/cdp_run.hpp"

namespace merxel::test {

namespace {

// The evaluation's reply, or what failed as text.
std::variant<nlohmann::json, std::string> evaluated(std::uint16_t port, const std::string& host,
                                                    const std::string& expression, AsUser as_user) {
  using Answer = std::variant<nlohmann::json, std::string>;
  // The closure holds references and is itself a temporary, which works because run_co returns the
  // finished answer within this same full expression.
  return run_co([&]() -> boost::asio::awaitable<Answer> {
    auto ws = co_await page_ws(port, host);
    if (!ws) co_return ws.error().display();
    auto cdp = co_await Cdp::connect(*ws);
    if (!cdp) co_return cdp.error().display();
    nlohmann::json params = {{"expression", expression},
                             {"returnByValue", true},
                             {"awaitPromise", true},
                             {"userGesture", as_user == AsUser::Yes}};
    auto r = co_await cdp->call("Runtime.evaluate", std::move(params));
    if (!r) co_return r.error().display();
    if (r->contains("exceptionDetails")) co_return (*r)["exceptionDetails"].dump();
    co_return std::move(*r);
  }());
}

}  // namespace

std::string run_in_page(std::uint16_t port, const std::string& host, const std::string& script) {
  auto answer = evaluated(port, host, script, AsUser::Yes);
  if (auto* failed = std::get_if<std::string>(&answer)) return *failed;
  return "";
}

nlohmann::json page_value(std::uint16_t port, const std::string& host,
                          const std::string& expression, AsUser as_user) {
  auto answer = evaluated(port, host, expression, as_user);
  if (auto* failed = std::get_if<std::string>(&answer)) return *failed;
  // An expression without a JSON value, such as undefined, leaves "value" out of the reply and
  // comes back as JSON null.
  return std::get<nlohmann::json>(answer)["result"].value("value", nlohmann::json());
}

}  // namespace merxel::test
