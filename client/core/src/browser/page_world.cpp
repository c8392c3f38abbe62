/*
 * Runs script in an isolated world of a page over DevTools. A caller first creates the world, then
 * passes the context id it got to each evaluation; both steps pick their values out of the replies
 * with the same path lookup.
 */
#include "browser/page_world.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

// The result points into the given value and lives no longer than it does. A key that is present
// with a JSON null gives a pointer to that null, not a null pointer.
const json* json_at(const json& value, std::initializer_list<const char*> path) {
  const json* node = &value;
  for (const char* key : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// The name is read only after the first reply, so its text must outlive that wait. The returned id
// stops being valid once the frame navigates, and a new world is then needed.
asio::awaitable<Result<int>> own_world(Cdp& page, std::string_view name) {
  auto tree = co_await page.call("Page.getFrameTree", json::object());
  if (!tree) co_return fail(tree.error());
  const json* id = json_at(*tree, {"frameTree", "frame", "id"});
  if (!id || !id->is_string()) co_return fail(AppError::browser("页面不接受输入"));
  json params = {{"frameId", *id}, {"worldName", name}};
  auto world = co_await page.call("Page.createIsolatedWorld", std::move(params));
  if (!world) co_return fail(world.error());
  const json* context = json_at(*world, {"executionContextId"});
  if (!context || !context->is_number_integer()) {
    co_return fail(AppError::browser("页面不接受输入"));
  }
  co_return context->get<int>();
}

asio::awaitable<Result<json>> evaluate_in(Cdp& page, int context, std::string expression) {
  json params = {
      {"expression", std::move(expression)}, {"contextId", context}, {"returnByValue", true}};
  auto r = co_await page.call("Runtime.evaluate", std::move(params));
  if (!r) co_return fail(r.error());
  // A script that throws still gets a successful protocol reply, so the exception has to be looked
  // for inside it.
  if (r->contains("exceptionDetails")) co_return fail(AppError::browser("页面脚本出错"));
  const json* value = json_at(*r, {"result", "value"});
  // An undefined result carries no value and becomes null here, so callers cannot tell it from a
  // script that returned null.
  co_return value ? *value : json(nullptr);
}

}  // namespace merxel
