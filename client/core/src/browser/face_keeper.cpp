#include "browser/face_keeper.hpp"

#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/face.hpp"
#include "browser/ownership.hpp"
#include "cdp/cdp.hpp"

namespace merxel {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Attaches to what `session` opens (the browser itself when empty), each new target held until
// it is let run.
json auto_attach() {
  return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

bool shows_pages(const std::string& type) {
  return type == "page" || type == "iframe";
}

bool has_network(const std::string& type) {
  return shows_pages(type) || type == "worker" || type == "shared_worker" ||
         type == "service_worker";
}

}  // namespace

asio::awaitable<void> keep_face(std::string profile_dir, std::uint16_t port, BrowserFace face,
                                std::string first_address) {
  auto address = co_await our_browser_address(profile_dir, port);
  if (!address) {
    spdlog::warn("the face of the browser on port {} is not kept: it is not this profile's", port);
    co_return;
  }
  auto connected = co_await Cdp::connect(*address);
  if (!connected) {
    spdlog::warn("the face of the browser on port {} is not kept: {}", port,
                 connected.error().display());
    co_return;
  }
  Cdp browser = std::move(*connected);
  const json override_params = {{"userAgent", face.user_agent},
                                {"userAgentMetadata", json::parse(face.metadata)}};
  bool first_sent = first_address.empty();
  // Requests are sent without waiting for their replies: a reply is skipped like any other
  // message, and a session takes its requests in order, so the face is on a target before it
  // runs or navigates.
  if (!co_await browser.send_now("Target.setAutoAttach", auto_attach())) co_return;
  for (;;) {
    auto message = co_await browser.next_value();
    if (!message) break;  // the browser stopped, or the task was asked to end
    if (auto error = message->find("error"); error != message->end()) {
      spdlog::debug("the browser on port {} refused a face request: {}", port, error->dump());
      continue;
    }
    if (message->value("method", "") != "Target.attachedToTarget") continue;
    const json& params = (*message)["params"];
    const std::string session = params.value("sessionId", "");
    const json& target = params.value("targetInfo", json::object());
    const std::string type = target.is_object() ? target.value("type", "") : "";
    if (session.empty()) continue;
    std::vector<std::pair<const char*, json>> requests;
    if (has_network(type)) requests.emplace_back("Network.setUserAgentOverride", override_params);
    if (shows_pages(type)) requests.emplace_back("Target.setAutoAttach", auto_attach());
    if (!first_sent && type == "page") {
      requests.emplace_back("Page.navigate", json{{"url", first_address}});
      first_sent = true;
    }
    if (params.value("waitingForDebugger", false)) {
      requests.emplace_back("Runtime.runIfWaitingForDebugger", json::object());
    }
    bool sent = true;
    for (auto& [method, request] : requests) {
      auto done = co_await browser.send_now(method, std::move(request), session);
      if (!(sent = done.has_value())) break;
    }
    if (!sent) break;
  }
  spdlog::debug("the face of the browser on port {} is no longer kept", port);
}

}  // namespace merxel
