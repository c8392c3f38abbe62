#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace merxel {

class Cdp;

// One page the browser lists.
struct ObservedPage {
  std::string url;
  std::string title;
  std::optional<std::string> ws;  // DevTools WebSocket address
};

struct LoginStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  bool logged_in = false;
  std::vector<ObservedPage> pages;
  std::string note;
};

Json to_json(const ObservedPage& page);
Json to_json(const LoginStatus& status);

// The plain error of a page operation for an account without a stored port (code
// `browser.not_started`).
inline constexpr const char* kEnvironmentNotStarted = "环境尚未启动";
AppError not_started();

// The error of a page operation whose stored port the account's browser does not answer on, or
// whose browser lists no page to attach to (code `browser.no_page`).
inline constexpr const char* kNoPage = "没有可用的页面";
AppError no_page();

// The status note of a stored port on which the account's browser does not answer.
inline constexpr const char* kPortSilentNote = "调试端口无响应，窗口可能已关闭";

// Bound of one page-list or version request to a DevTools port.
inline constexpr std::chrono::milliseconds kDevtoolsHttpTimeout{1500};

// The pages of a "/json/list" answer, in its order; frames, workers and the like are left
// out. Anything that is not a JSON array gives no pages.
std::vector<ObservedPage> parse_page_list(std::string_view body);

// The page a DevTools connection attaches to: the first with an address on `host` (an empty
// host is on every address), else the first with an address at all.
std::optional<std::string> choose_page_ws(const std::vector<ObservedPage>& pages,
                                          std::string_view host);

// The host a platform lands on after signing in, when it has a home address. Some platforms
// sign in on one host and land on another; a page on either counts as the backend.
std::optional<std::string> home_host_of(const Platform& platform);

// An address of the platform's sign-in: a login path, or any address on `sign_in_host` (a
// sign-in host of its own, empty when the platform signs in on its own host).
bool is_sign_in_address(std::string_view url, std::string_view sign_in_host = {});

// A page of the platform's backend: on the platform host or the home host, not a login page,
// not blank, with a title.
bool is_backend_page(const ObservedPage& page, std::string_view host,
                     const std::optional<std::string>& home_host);
// Whether any of the pages is a backend page: what "signed in" means to the status.
bool shows_backend(const std::vector<ObservedPage>& pages, std::string_view host,
                   const std::optional<std::string>& home_host);

// Never fails: every failure gives an empty list.
boost::asio::awaitable<std::vector<ObservedPage>> fetch_pages(std::uint16_t port);

// The DevTools address of the page to attach to on the port (as `choose_page_ws` picks it),
// among those on that port of the loopback. Fails with "没有可用的页面" when no listed page has
// such an address.
boost::asio::awaitable<Result<std::string>> page_ws(std::uint16_t port, std::string host);

// The address the page behind `page` has committed (the current entry of its history, which a
// script's pushState moves too); empty while nothing has committed; nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> shown_address(Cdp& page);

// The address the chosen page shows right now; nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> current_url(std::string host,
                                                               std::uint16_t port);

// Whether the account's browser answers and shows a backend page. Never fails.
boost::asio::awaitable<LoginStatus> status(std::string host, std::optional<std::string> home_host,
                                           std::optional<std::uint16_t> port);

}  // namespace merxel
