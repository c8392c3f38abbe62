#include "event_catalogue.hpp"

#include <nlohmann/json.hpp>

#include "auth/instant.hpp"
#include "common/local_time.hpp"

namespace merxel {

namespace event {

Json Health::to_json(const Payload& change) {
  Json j = Json::object();
  j["accountId"] = change.account_id;
  j["kind"] = name_of(change.kind);
  j["recovery"] = change.recovery;
  j["state"] = name_of(change.state);
  j["note"] = change.note;
  j["at"] = format_rfc3339(change.at, UtcSuffix::Offset);
  if (!change.exit_address.empty()) j["exitAddress"] = change.exit_address;
  if (!change.previous_exit_address.empty()) {
    j["previousExitAddress"] = change.previous_exit_address;
  }
  return j;
}

Json Environment::to_json(const Payload& stopped) {
  Json j = Json::object();
  j["accountId"] = stopped.account_id;
  j["state"] = "stopped";
  j["reason"] = stopped.budget ? "memory_budget" : "user";
  if (stopped.budget) {
    j["pssBytes"] = stopped.budget->pss_bytes;
    j["totalPssBytes"] = stopped.budget->total_pss_bytes;
    j["budgetBytes"] = stopped.budget->budget_bytes;
  }
  return j;
}

Json Frame::to_json(const Payload& frame) {
  return Json(std::string(frame.jpeg_base64));
}

Json StreamError::to_json(const Payload& ended) {
  Json j = Json::object();
  j["error"] = ended.error.display();
  j["code"] = ended.error.code().name();
  return j;
}

Json Dialog::to_json(const Payload& change) {
  Json j = Json::object();
  j["accountId"] = change.account_id;
  j["tabId"] = change.tab_id;
  j["type"] = change.dialog ? Json(name_of(change.dialog->type)) : Json(nullptr);
  j["message"] = change.dialog ? change.dialog->message : "";
  j["defaultPrompt"] = change.dialog ? change.dialog->default_prompt : "";
  return j;
}

}  // namespace event

bool is_frame_event(std::string_view name) {
  return name.starts_with(event::Frame::kName);
}

std::vector<std::string> event_names() {
  return std::apply(
      []<typename... E>(E...) {
        return std::vector<std::string>{
            (std::string(E::kName) + (E::kPerAccount ? "${number}" : ""))...};
      },
      event::All{});
}

}  // namespace merxel
