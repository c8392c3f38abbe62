/*
 * Builds the names and JSON payloads of the events sent to the page. A per-account name is a fixed
 * prefix followed by the decimal account id, and the frame test looks for that same prefix, so the
 * event queue recognises a picture by its name alone. The payload builders only copy and format
 * what they are given and keep nothing between calls.
 */
#include "event_catalogue.hpp"

#include <nlohmann/json.hpp>

#include "account/account.hpp"
#include "auth/instant.hpp"
#include "browser/environment_supervisor.hpp"
#include "browser/health_monitor.hpp"
#include "common/app_error.hpp"
#include "common/local_time.hpp"

namespace merxel {

// Account 7 gives "mx-frame-7".
std::string frame_event(std::int64_t account_id) {
  return std::string(event::kFramePrefix) + std::to_string(account_id);
}

std::string stream_error_event(std::int64_t account_id) {
  return std::string(event::kStreamErrorPrefix) + std::to_string(account_id);
}

bool is_frame_event(std::string_view name) {
  return name.starts_with(event::kFramePrefix);
}

Json health_payload(const HealthChange& change) {
  Json j = Json::object();
  j["accountId"] = change.account_id;
  j["kind"] = health_kind_name(change.kind);
  j["state"] = state_text(change.state);
  j["note"] = change.note;
  j["at"] = format_rfc3339(change.at, UtcSuffix::Offset);
  // An empty address means there is none to report, so the key is left out instead of being sent
  // as an empty string.
  if (!change.exit_address.empty()) j["exitAddress"] = change.exit_address;
  if (!change.previous_exit_address.empty()) {
    j["previousExitAddress"] = change.previous_exit_address;
  }
  return j;
}

Json stream_error_payload(const AppError& error) {
  Json j = Json::object();
  j["error"] = error.display();
  j["code"] = error.code();
  return j;
}

Json environment_stopped_payload(std::int64_t account_id, StopReason reason) {
  Json j = Json::object();
  j["accountId"] = account_id;
  j["state"] = "stopped";
  j["reason"] = reason == StopReason::MemoryBudget ? "memory_budget" : "user";
  return j;
}

Json environment_stopped_payload(const BudgetStop& stop) {
  // Starting from the plain payload keeps the shared keys the same for both kinds of stop.
  Json j = environment_stopped_payload(stop.account_id, StopReason::MemoryBudget);
  j["pssBytes"] = stop.pss_bytes;
  j["totalPssBytes"] = stop.total_pss_bytes;
  j["budgetBytes"] = stop.budget_bytes;
  return j;
}

std::vector<std::string> event_names() {
  const std::string account = "${number}";
  return {std::string(event::kHealth), std::string(event::kEnvironment),
          std::string(event::kFramePrefix) + account,
          std::string(event::kStreamErrorPrefix) + account};
}

}  // namespace merxel
