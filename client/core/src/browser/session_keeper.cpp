#include "browser/session_keeper.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/ownership.hpp"
#include "browser/page_dialogs.hpp"
#include "cdp/cdp.hpp"
#include "common/cancellation.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A keeper connection that ends this soon after it was made did not take.
constexpr auto kQuickEnd = std::chrono::seconds(1);
constexpr int kMendTries = 3;

// Attaches to what `session` opens (the browser itself when empty); with `hold`, each new
// target waits until it is let run.
json auto_attach(bool hold) {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", hold}, {"flatten", true}};
}

bool shows_pages(const std::string& type) {
  return type == "page" || type == "iframe";
}

bool has_network(const std::string& type) {
  return shows_pages(type) || type == "worker" || type == "shared_worker" ||
         type == "service_worker";
}

// The browser reports a proxy's challenge only for requests it pauses, so every request is
// paused and let go on at once; on the browser's own session this covers every target,
// those opened before the connection included.
json intercept_for_credentials() {
  return {{"handleAuthRequests", true}, {"patterns", json::array({{{"urlPattern", "*"}}})}};
}

// The requests whose proxy challenge was answered lately. A request challenged again was
// refused those credentials: asking once more would loop, so it is failed instead.
class AnsweredChallenges {
 public:
  bool seen(const std::string& id) const { return std::ranges::find(ids_, id) != ids_.end(); }
  void note(std::string id) {
    ids_.push_back(std::move(id));
    if (ids_.size() > kKept) ids_.pop_front();
  }

 private:
  static constexpr std::size_t kKept = 256;
  std::deque<std::string> ids_;
};

// The answer to a challenge: the proxy's gets the credentials once, anything else (a site's
// own sign-in) is left to the browser.
json challenge_answer(const json& params, const ProxyCredentials& credentials,
                      AnsweredChallenges& answered) {
  const std::string id = params.value("requestId", "");
  const json& challenge = params.value("authChallenge", json::object());
  json response = {{"response", "Default"}};
  if (challenge.is_object() && challenge.value("source", "") == "Proxy") {
    if (answered.seen(id)) {
      response = {{"response", "CancelAuth"}};
    } else {
      response = {{"response", "ProvideCredentials"},
                  {"username", credentials.username},
                  {"password", credentials.password}};
      answered.note(id);
    }
  }
  return {{"requestId", id}, {"authChallengeResponse", std::move(response)}};
}

// What the keeper knows of the sessions it is attached to: the tab each one's page or frame
// belongs to, so that a dialog raised in a frame is told as its tab's.
class AttachedTabs {
 public:
  void attached(const std::string& session, const json& target, const std::string& parent) {
    const std::string type = target.value("type", "");
    if (type == "page") {
      tabs_[session] = target.value("targetId", "");
    } else if (auto found = tabs_.find(parent); found != tabs_.end() && shows_pages(type)) {
      tabs_[session] = found->second;
    }
  }
  // The tab of the session, empty when it is none's.
  std::string tab_of(const std::string& session) const {
    auto found = tabs_.find(session);
    return found == tabs_.end() ? std::string() : found->second;
  }
  // The tab whose page the session was, empty for a frame's or a worker's.
  std::string detached(const std::string& session, const std::string& target_id) {
    auto found = tabs_.find(session);
    if (found == tabs_.end()) return {};
    std::string tab = found->second == target_id ? found->second : std::string();
    tabs_.erase(found);
    return tab;
  }

 private:
  std::map<std::string, std::string> tabs_;
};

std::optional<PageDialog> dialog_of(const json& params, std::string tab) {
  auto type = parse<DialogType>(params.value("type", ""));
  if (!type) return std::nullopt;
  return PageDialog{.tab_id = std::move(tab),
                    .type = *type,
                    .message = params.value("message", ""),
                    .default_prompt = params.value("defaultPrompt", "")};
}

// Tells the board of the dialogs the keeper's sessions report; true when `method` was one.
bool tell_dialog(PageDialogs& dialogs, std::int64_t account_id, const AttachedTabs& tabs,
                 const std::string& method, const json& params, const std::string& session) {
  if (method == "Page.javascriptDialogOpening") {
    auto tab = tabs.tab_of(session);
    if (auto dialog = dialog_of(params, tab); dialog && !tab.empty()) {
      dialogs.opened(account_id, std::move(*dialog), session);
    }
    return true;
  }
  if (method == "Page.javascriptDialogClosed") {
    if (auto tab = tabs.tab_of(session); !tab.empty()) dialogs.closed(account_id, tab);
    return true;
  }
  return false;
}

}  // namespace

// Keeps `needs` on the browser over `browser` until that connection ends.
asio::awaitable<void> keep_connected(Cdp& browser, std::uint16_t port, const SessionNeeds& needs,
                                     std::string first_address) {
  json override_params;
  if (needs.face) {
    override_params = {{"userAgent", needs.face->user_agent},
                       {"userAgentMetadata", json::parse(needs.face->metadata)}};
  }
  // A new target waits only for the requests sent on it in the same turn of the loop, so a
  // page is never let run before its face, or its dialogs watched, are in place.
  const bool hold = needs.face.has_value() || needs.dialogs;
  AttachedTabs tabs;
  bool first_sent = first_address.empty();
  AnsweredChallenges answered;
  // Requests are sent without waiting for their replies: a reply is read in the loop like any
  // other message, and a session takes its requests in order, so the face is on a target
  // before it runs or navigates. Pages are attached (and the first one sent on) only once the
  // credentials are in place, so no request of theirs meets the proxy unanswered.
  std::optional<std::uint64_t> enabling;
  if (needs.proxy) {
    auto sent = co_await browser.send_now("Fetch.enable", intercept_for_credentials());
    if (!sent) co_return;
    enabling = *sent;
  } else if (!co_await browser.send_now("Target.setAutoAttach", auto_attach(hold))) {
    co_return;
  }
  for (;;) {
    auto message = co_await browser.next_value();
    if (!message) break;  // the browser stopped, or the task was asked to end
    std::vector<std::tuple<const char*, json, std::string>> requests;
    if (enabling && message->value("id", std::uint64_t{0}) == *enabling) {
      if (message->contains("error")) {
        spdlog::warn("the browser on port {} cannot be given its proxy credentials: {}", port,
                     (*message)["error"].dump());
      }
      enabling.reset();
      requests.emplace_back("Target.setAutoAttach", auto_attach(hold), "");
    } else if (auto error = message->find("error"); error != message->end()) {
      spdlog::debug("the browser on port {} refused a session request: {}", port, error->dump());
      continue;
    }
    const std::string method = message->value("method", "");
    const json& params = message->value("params", json::object());
    const std::string from = message->value("sessionId", "");
    if (needs.dialogs &&
        tell_dialog(*needs.dialogs, needs.account_id, tabs, method, params, from)) {
      continue;
    }
    if (method == "Fetch.requestPaused") {
      requests.emplace_back("Fetch.continueRequest",
                            json{{"requestId", params.value("requestId", "")}}, "");
    } else if (method == "Fetch.authRequired" && needs.proxy) {
      requests.emplace_back("Fetch.continueWithAuth",
                            challenge_answer(params, *needs.proxy, answered), "");
    } else if (method == "Target.attachedToTarget") {
      const std::string session = params.value("sessionId", "");
      const json& target = params.value("targetInfo", json::object());
      const std::string type = target.is_object() ? target.value("type", "") : "";
      if (session.empty()) continue;
      if (target.is_object()) tabs.attached(session, target, from);
      if (needs.dialogs && shows_pages(type)) {
        requests.emplace_back("Page.enable", json::object(), session);
      }
      if (needs.face && has_network(type)) {
        requests.emplace_back("Network.setUserAgentOverride", override_params, session);
      }
      if (hold && shows_pages(type)) {
        requests.emplace_back("Target.setAutoAttach", auto_attach(hold), session);
      }
      if (!first_sent && type == "page") {
        requests.emplace_back("Page.navigate", json{{"url", first_address}}, session);
        first_sent = true;
      }
      if (params.value("waitingForDebugger", false)) {
        requests.emplace_back("Runtime.runIfWaitingForDebugger", json::object(), session);
      }
    } else if (method == "Target.detachedFromTarget") {
      const std::string session = params.value("sessionId", "");
      auto tab = tabs.detached(session, params.value("targetId", ""));
      if (needs.dialogs && !tab.empty()) needs.dialogs->closed(needs.account_id, tab);
    }
    bool sent = true;
    for (auto& [name, request, session] : requests) {
      auto done = co_await browser.send_now(name, std::move(request), session);
      if (!(sent = done.has_value())) break;
    }
    if (!sent) break;
  }
}

asio::awaitable<bool> keep_session(std::string profile_dir, std::uint16_t port, SessionNeeds needs,
                                   std::string first_address) {
  // A connection that ends while the browser runs on (its socket cut, DevTools restarted) is
  // replaced at once: the new one is attached to every target again and gives each what it
  // needs. One that keeps ending as soon as it is made is given up after a few tries.
  int quick_ends = 0;
  bool unmended = false;
  for (bool first = true;; first = false) {
    auto address = co_await our_browser_address(profile_dir, port);
    if (!address) {
      if (first) {
        spdlog::warn("the session of the browser on port {} is not kept: it is not this profile's",
                     port);
      }
      break;
    }
    auto connected = co_await Cdp::connect(*address);
    if (!connected) {
      spdlog::warn("the session of the browser on port {} is not kept: {}", port,
                   connected.error().display());
      if (first) break;
      if (++quick_ends >= kMendTries) {
        unmended = true;
        break;
      }
      continue;
    }
    if (!first) spdlog::info("the session of the browser on port {} is kept anew", port);
    auto kept = std::make_shared<Cdp>(std::move(*connected));
    if (needs.dialogs) needs.dialogs->keeper_started(needs.account_id, kept);
    const auto began = std::chrono::steady_clock::now();
    // The first page is sent on once: a mended connection finds it on its way.
    co_await keep_connected(*kept, port, needs, std::exchange(first_address, {}));
    if (needs.dialogs) needs.dialogs->keeper_ended(needs.account_id, kept);
    if (co_await stop_requested()) break;
    quick_ends = std::chrono::steady_clock::now() - began < kQuickEnd ? quick_ends + 1 : 0;
    if (quick_ends >= kMendTries) {
      unmended = true;
      break;
    }
  }
  if (unmended) {
    spdlog::warn("the session of the browser on port {} could not be kept anew", port);
  } else {
    spdlog::debug("the session of the browser on port {} is no longer kept", port);
  }
  co_return unmended;
}

}  // namespace merxel
