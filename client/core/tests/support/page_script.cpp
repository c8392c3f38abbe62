#include "support/page_script.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "browser/pages.hpp"
#include "cdp/cdp.hpp"
#include "support/cdp_run.hpp"

namespace merxel::test {

std::string run_in_page(std::uint16_t port, const std::string& host, const std::string& script) {
  return run_co([&]() -> boost::asio::awaitable<std::string> {
    auto ws = co_await page_ws(port, host);
    if (!ws) co_return ws.error().display();
    auto cdp = co_await Cdp::connect(*ws);
    if (!cdp) co_return cdp.error().display();
    nlohmann::json params = {
        {"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
    auto r = co_await cdp->call("Runtime.evaluate", std::move(params));
    if (!r) co_return r.error().display();
    if (r->contains("exceptionDetails")) co_return (*r)["exceptionDetails"].dump();
    co_return "";
  }());
}

}  // namespace merxel::test
