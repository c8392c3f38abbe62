#include "browser/session_keeper.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/ownership.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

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

}  // namespace

asio::awaitable<void> keep_session(std::string profile_dir, std::uint16_t port, SessionNeeds needs,
                                   std::string first_address) {
  auto address = co_await our_browser_address(profile_dir, port);
  if (!address) {
    spdlog::warn("the session of the browser on port {} is not kept: it is not this profile's",
                 port);
    co_return;
  }
  auto connected = co_await Cdp::connect(*address);
  if (!connected) {
    spdlog::warn("the session of the browser on port {} is not kept: {}", port,
                 connected.error().display());
    co_return;
  }
  Cdp browser = std::move(*connected);
  json override_params;
  if (needs.face) {
    override_params = {{"userAgent", needs.face->user_agent},
                       {"userAgentMetadata", json::parse(needs.face->metadata)}};
  }
  const bool hold = needs.face.has_value();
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
    }
    bool sent = true;
    for (auto& [name, request, session] : requests) {
      auto done = co_await browser.send_now(name, std::move(request), session);
      if (!(sent = done.has_value())) break;
    }
    if (!sent) break;
  }
  spdlog::debug("the session of the browser on port {} is no longer kept", port);
}

}  // namespace merxel
