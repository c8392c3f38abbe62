/*
 * Reads a shop's identity out of the account's page by running a script in it through DevTools.
 * The script returns its report as JSON text, which is parsed under limits and reduced to an
 * `IdentityProbe`. If the first report lacks the shop word, the page gets one more look after a
 * pause, over the same connection.
 */
#include "browser/probe.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "browser/pages.hpp"
#include "cdp/cdp.hpp"
#include "common/pause.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Counts the first look too, so the pause happens at most once and adds 1.2 seconds at worst.
constexpr int kAttempts = 2;
constexpr std::chrono::milliseconds kSecondLook{1200};
// A report holds six short names, a title and an address; anything near this is not one.
constexpr JsonLimits kReportLimits{.max_bytes = 1u << 20, .max_depth = 128};

std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a true boolean counts; a missing member or the text "true" leads to another look.
bool has_shop_word(const json& report) {
  if (!report.is_object()) return false;
  auto it = report.find("hasShopWord");
  return it != report.end() && it->is_boolean() && it->get<bool>();
}

// One evaluation of the script; the parsed report.
asio::awaitable<Result<json>> evaluate_once(Cdp& cdp) {
  // The expression must yield its text directly, since a promise is not waited for, and by value,
  // since a handle to a remote object would carry no report.
  json params = {{"awaitPromise", false},
                 {"expression", std::string(probe_expression())},
                 {"returnByValue", true}};
  auto evaluated = co_await cdp.call("Runtime.evaluate", std::move(params));
  if (!evaluated) co_return fail(evaluated.error());
  const json* value = nullptr;
  if (evaluated->is_object()) {
    auto remote = evaluated->find("result");
    if (remote != evaluated->end() && remote->is_object()) {
      auto v = remote->find("value");
      // `value` points into `evaluated`, which must stay alive and unchanged until the text is
      // parsed below.
      if (v != remote->end() && v->is_string()) value = &*v;
    }
  }
  if (!value) co_return fail(AppError::browser("探测未返回结果"));
  auto report = parse_json(value->get_ref<const std::string&>(), kReportLimits);
  if (!report) co_return fail(AppError::browser("探测结果解析失败: " + report.error().message()));
  co_return std::move(*report);
}

}  // namespace

Json to_json(const IdentityProbe& probe) {
  Json j = Json::object();
  j["title"] = probe.title;
  j["url"] = probe.url;
  j["candidates"] = probe.candidates;
  j["source"] = probe.source;
  return j;
}

// Tolerates a report of any shape: wrong or missing members become empty, and candidates that are
// not strings are skipped while the rest keep their order.
IdentityProbe probe_from_report(const json& report) {
  IdentityProbe probe{.title = string_member(report, "title"),
                      .url = string_member(report, "url"),
                      .candidates = {},
                      .source = "dom"};
  if (!report.is_object()) return probe;
  if (auto list = report.find("candidates"); list != report.end() && list->is_array()) {
    for (const auto& c : *list) {
      if (c.is_string()) probe.candidates.push_back(c.get<std::string>());
    }
  }
  return probe;
}

asio::awaitable<Result<IdentityProbe>> probe_identity(std::string host,
                                                      std::optional<std::uint16_t> port) {
  if (!port) co_return fail(AppError::browser("环境尚未启动"));
  auto ws = co_await page_ws(*port, std::move(host));
  if (!ws) co_return fail(ws.error());
  auto cdp = co_await Cdp::connect(*ws);
  if (!cdp) co_return fail(cdp.error());

  json report;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) co_await pause_for(kSecondLook);
    auto next = co_await evaluate_once(*cdp);
    // A failed evaluation ends the probe, even on the second look when the first had already given
    // a report.
    if (!next) co_return fail(next.error());
    report = std::move(*next);
    if (has_shop_word(report)) break;
  }
  // The last report is used even when neither look found the shop word, so a result does not prove
  // that a shop was recognised.
  co_return probe_from_report(report);
}

}  // namespace merxel
