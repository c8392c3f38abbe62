/*
 * Turns what a DevTools port lists into answers about the account's pages: which one to attach to,
 * what address it shows and whether the user is signed in. The list is fetched over HTTP and
 * parsed into `ObservedPage` values, and plain functions without I/O then choose or classify among
 * them. Only the current address needs more, a WebSocket connection to the chosen page. No state
 * is kept between calls, so each answer reflects a fresh list.
 */
#include "browser/pages.hpp"

#include <nlohmann/json.hpp>

#include "browser/devtools_http.hpp"
#include "cdp/cdp.hpp"
#include "common/text.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

std::string string_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

AppError not_started() {
  return AppError::plain(error_code::kBrowserNotStarted, kEnvironmentNotStarted);
}

AppError no_page() {
  return AppError::browser(error_code::kBrowserNoPage, kNoPage);
}

Json to_json(const ObservedPage& page) {
  Json j = Json::object();
  j["url"] = page.url;
  j["title"] = page.title;
  // A page without a DevTools address keeps the key with a null value, so readers of the JSON find
  // the same keys on every page.
  j["ws"] = page.ws ? Json(*page.ws) : Json(nullptr);
  return j;
}

Json to_json(const LoginStatus& status) {
  Json pages = Json::array();
  for (const auto& p : status.pages) pages.push_back(to_json(p));
  Json j = Json::object();
  j["running"] = status.running;
  j["port"] = status.port ? Json(*status.port) : Json(nullptr);
  j["logged_in"] = status.logged_in;
  j["pages"] = std::move(pages);
  j["note"] = status.note;
  return j;
}

std::vector<ObservedPage> parse_page_list(std::string_view body) {
  std::vector<ObservedPage> pages;
  // The limits are 8 MiB and 128 levels of nesting; a body that does not parse within them gives
  // the same empty list as one that is no array.
  auto parsed = parse_json(body, {.max_bytes = 8u << 20, .max_depth = 128});
  if (!parsed || !parsed->is_array()) return pages;
  for (const auto& target : *parsed) {
    if (!target.is_object()) continue;
    auto type = target.find("type");
    if (type == target.end() || *type != "page") continue;
    // A missing or non-string address or title becomes empty and the page stays in the list; such
    // a page cannot pass as a backend page later.
    ObservedPage page{.url = string_or_empty(target, "url"),
                      .title = string_or_empty(target, "title"),
                      .ws = std::nullopt};
    if (auto ws = target.find("webSocketDebuggerUrl"); ws != target.end() && ws->is_string()) {
      page.ws = ws->get<std::string>();
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

std::optional<std::string> choose_page_ws(const std::vector<ObservedPage>& pages,
                                          std::string_view host) {
  // Two passes, so that a later page on `host` wins over an earlier one elsewhere. Pages without a
  // DevTools address are passed over in both.
  for (const auto& p : pages) {
    if (p.ws && contains(p.url, host)) return p.ws;
  }
  for (const auto& p : pages) {
    if (p.ws) return p.ws;
  }
  return std::nullopt;
}

std::optional<std::string> home_host_of(const Platform& platform) {
  if (!platform.home_url) return std::nullopt;
  auto host = host_of_url(*platform.home_url);
  // An empty host would be part of every address and make any page the backend.
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_sign_in_address(std::string_view url, std::string_view sign_in_host) {
  // The path test is a substring match, so "/login/step2" counts as well, while the sign-in host
  // must equal the address's host exactly.
  return contains(url, "/login") || (!sign_in_host.empty() && host_of_url(url) == sign_in_host);
}

bool is_backend_page(const ObservedPage& page, std::string_view host,
                     const std::optional<std::string>& home_host) {
  bool on_platform = contains(page.url, host) || (home_host && contains(page.url, *home_host));
  return on_platform && !is_sign_in_address(page.url) && !contains(page.url, "about:blank") &&
         !trim_space(page.title).empty();
}

bool shows_backend(const std::vector<ObservedPage>& pages, std::string_view host,
                   const std::optional<std::string>& home_host) {
  for (const auto& p : pages) {
    if (is_backend_page(p, host, home_host)) return true;
  }
  return false;
}

asio::awaitable<std::vector<ObservedPage>> fetch_pages(std::uint16_t port) {
  auto body = co_await devtools_get(port, "/json/list", kDevtoolsHttpTimeout);
  if (!body) co_return std::vector<ObservedPage>{};
  co_return parse_page_list(*body);
}

asio::awaitable<Result<std::string>> page_ws(std::uint16_t port, std::string host) {
  auto pages = co_await fetch_pages(port);
  // Addresses that do not lie on this port are dropped before the choice, not after it, so that
  // another page can still be picked in place of one that loses its address.
  for (auto& p : pages) {
    if (p.ws && !is_devtools_address_on(*p.ws, port)) p.ws.reset();
  }
  auto chosen = choose_page_ws(pages, host);
  if (!chosen) co_return fail(no_page());
  co_return std::move(*chosen);
}

asio::awaitable<std::optional<std::string>> shown_address(Cdp& page) {
  // The browser keeps the page's history itself, so it answers while the page's own thread is
  // still busy starting, loading or running a script, where an evaluation in the page would
  // wait for it — up to a second after a cold start.
  auto result = co_await page.call("Page.getNavigationHistory", nlohmann::json::object());
  // From here on two outcomes stay apart: no value means the answer was unusable, an empty string
  // means the page has committed nothing.
  if (!result || !result->is_object()) co_return std::nullopt;
  auto index = result->find("currentIndex");
  auto entries = result->find("entries");
  if (index == result->end() || !index->is_number_integer() || entries == result->end() ||
      !entries->is_array()) {
    co_return std::nullopt;
  }
  // Before the first navigation commits there is no current entry: nothing shown yet.
  const auto current = index->get<std::int64_t>();
  // The sign is tested before the cast, since -1 would turn into a huge index. With three entries,
  // 0 to 2 are read and 3 gives the empty string.
  if (current < 0 || static_cast<std::size_t>(current) >= entries->size()) co_return std::string();
  const auto& entry = (*entries)[static_cast<std::size_t>(current)];
  auto url = entry.is_object() ? entry.find("url") : entry.end();
  // The object test comes first because `url` is only a real member iterator when the entry is an
  // object.
  if (!entry.is_object() || url == entry.end() || !url->is_string()) co_return std::nullopt;
  co_return url->get<std::string>();
}

asio::awaitable<std::optional<std::string>> current_url(std::string host, std::uint16_t port) {
  auto ws = co_await page_ws(port, std::move(host));
  if (!ws) co_return std::nullopt;
  auto cdp = co_await Cdp::connect(*ws);
  if (!cdp) co_return std::nullopt;
  // Awaited here rather than handed on, because `shown_address` works on a reference to the local
  // connection, which has to outlive the call.
  co_return co_await shown_address(*cdp);
}

asio::awaitable<LoginStatus> status(std::string host, std::optional<std::string> home_host,
                                    std::optional<std::uint16_t> port) {
  LoginStatus s;
  s.port = port;
  if (!port) {
    s.note = kEnvironmentNotStarted;
    co_return s;
  }
  s.pages = co_await fetch_pages(*port);
  // A failed request and a browser that lists no pages look alike here, and both leave `running`
  // false; the port is still reported.
  if (s.pages.empty()) {
    s.note = kPortSilentNote;
    co_return s;
  }
  s.running = true;
  s.logged_in = shows_backend(s.pages, host, home_host);
  s.note = s.logged_in ? "已进入后台页面" : "仍在登录页";
  co_return s;
}

}  // namespace merxel
