#include "browser/health_look.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "browser/environment_supervisor.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "cdp/cdp.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// The background request's own bound, inside the DevTools call's.
constexpr int kFetchBoundMs = 5000;

// The platform addresses one look needs.
struct Site {
  std::string home_url;
  std::string sign_in_host;  // empty when the platform signs in on its own host
};

std::optional<Site> site_of(Poisonable<SqliteStore>& store, std::int64_t account_id) {
  auto s = store.lock();
  if (!s) return std::nullopt;
  auto account = (*s)->get_account(account_id);
  if (!account) return std::nullopt;
  auto platform = (*s)->get_platform(account->platform_id);
  if (!platform) return std::nullopt;
  Site site{.home_url = platform->home_url.value_or(platform->site_url), .sign_in_host = {}};
  if (platform->login_url) {
    std::string login_host = host_of_url(*platform->login_url);
    if (login_host != host_of_url(site.home_url) && login_host != host_of_url(platform->site_url)) {
      site.sign_in_host = std::move(login_host);
    }
  }
  return site;
}

// Where a request for `url` made by the page itself, with its cookies, ends after redirects;
// nothing when it fails or is not answered in time (a page between two documents, a slow
// network).
asio::awaitable<std::optional<std::string>> request_from_page(std::uint16_t port, std::string host,
                                                              std::string url) {
  auto ws = co_await page_ws(port, std::move(host));
  if (!ws) co_return std::nullopt;
  auto cdp = co_await Cdp::connect(*ws);
  if (!cdp) co_return std::nullopt;
  // The address goes in as a JSON string literal, never as script text.
  std::string expression =
      "(async () => { const c = new AbortController(); const t = setTimeout(() => c.abort(), " +
      std::to_string(kFetchBoundMs) + "); try { const r = await fetch(" +
      nlohmann::json(url).dump() +
      ", { credentials: 'include', cache: 'no-store', signal: c.signal }); return r.url; } "
      "catch (e) { return ''; } finally { clearTimeout(t); } })()";
  nlohmann::json params = {
      {"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}};
  auto result = co_await cdp->call("Runtime.evaluate", std::move(params));
  if (!result || !result->is_object()) co_return std::nullopt;
  auto remote = result->find("result");
  if (remote == result->end() || !remote->is_object()) co_return std::nullopt;
  auto value = remote->find("value");
  if (value == remote->end() || !value->is_string() ||
      value->get_ref<const std::string&>().empty()) {
    co_return std::nullopt;
  }
  co_return value->get<std::string>();
}

bool switching(EnvironmentState s) {
  return s == EnvironmentState::Starting || s == EnvironmentState::Stopping;
}

}  // namespace

asio::awaitable<Look> look_at(Poisonable<SqliteStore>& store, EnvironmentSupervisor& environments,
                              std::int64_t account_id) {
  const EnvironmentState before = environments.state(account_id);
  if (switching(before)) co_return Look::Unknown;
  Look found = Look::Unknown;
  auto looked = co_await environments.with_page(
      account_id, PageFor::Check, [&](Page& page) -> asio::awaitable<Status> {
        // A page whose dialog waits answers no look: it is told as a dialog, not judged.
        if (!page.port() || page.dialog_waits()) co_return Status{};
        // The process scan is only made where the application's own state does not tell.
        auto running = [&] { return profile_pid(page.profile()); };
        const bool own = co_await page.ours();
        if (!own) {
          // A browser the application runs whose port no longer answers: hung or half-closed.
          bool ready =
              before == EnvironmentState::ReadyHeadless || before == EnvironmentState::ReadyHeaded;
          if (ready && running()) found = Look::Silent;
          co_return Status{};
        }
        auto pages = co_await fetch_pages(*page.port());
        bool visible = before == EnvironmentState::ReadyHeaded;
        if (before == EnvironmentState::Stopped) {
          // Started by an earlier run of the application.
          auto pid = running();
          visible = !pid || !is_headless(*pid);
        }
        if (pages.empty()) {
          found = Look::Unknown;
        } else if (!shows_backend(pages, page.host(), page.home_host())) {
          found = Look::Dropped;
        } else if (visible) {
          // A visible window is the user's: the page list is all that is read there.
          found = Look::Healthy;
        } else if (auto site = site_of(store, account_id); !site) {
          found = Look::Unknown;
        } else {
          auto ended = co_await request_from_page(*page.port(), page.host(), site->home_url);
          if (!ended) {
            found = Look::Unknown;
          } else {
            found = is_sign_in_address(*ended, site->sign_in_host) ? Look::Dropped : Look::Healthy;
          }
        }
        co_return Status{};
      });
  // A switch that began while looking leaves nothing to judge.
  if (!looked || environments.state(account_id) != before) co_return Look::Unknown;
  co_return found;
}

}  // namespace merxel
