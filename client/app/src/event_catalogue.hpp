#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "browser/environment_cost.hpp"
#include "browser/health_kind.hpp"
#include "browser/page_dialogs.hpp"
#include "common/app_error.hpp"
#include "common/json.hpp"

namespace merxel {

// Every native event the page receives, written down once: an entry per event with its name
// (`kName`; for an account's own events the prefix its id follows), its payload type and the
// JSON the page reads (`to_json`). `EventBus::emit<E>` is the only way to send one. The page
// mirrors this list as its typed `EventMap` (client/ui/src/api/types.ts); the contract test
// compares the two through `event_names()`.
namespace event {

// A change in an account's sign-in health.
// {"accountId", "kind": "dropped" | "silent" | "back" | "answers_again" | "exit_down" |
// "exit_back" | "exit_changed", "recovery", "state", "note", "at"}, and for an exit's news
// "exitAddress" (exit back, exit changed) and "previousExitAddress" (exit changed).
struct Health {
  using Payload = HealthChange;
  static constexpr std::string_view kName = "mx-health";
  static constexpr bool kPerAccount = false;
  static Json to_json(const Payload& change);
};

// An environment stopped, and why: by the user, or to keep the memory budget (`budget`).
struct EnvironmentStopped {
  std::int64_t account_id = 0;
  std::optional<BudgetStop> budget;
};
// {"accountId", "state": "stopped", "reason": "user"}, or with the reason "memory_budget" also
// {"pssBytes", "totalPssBytes", "budgetBytes"}.
struct Environment {
  using Payload = EnvironmentStopped;
  static constexpr std::string_view kName = "mx-environment";
  static constexpr bool kPerAccount = false;
  static Json to_json(const Payload& stopped);
};

// One picture of an account's screencast.
struct FramePicture {
  std::int64_t account_id = 0;
  std::string_view jpeg_base64;
};
// "mx-frame-<account id>": the Base64 JPEG picture (a string).
struct Frame {
  using Payload = FramePicture;
  static constexpr std::string_view kName = "mx-frame-";
  static constexpr bool kPerAccount = true;
  static Json to_json(const Payload& frame);
};

// The error that ended an account's screencast.
struct StreamEnded {
  std::int64_t account_id = 0;
  AppError error;
};
// "mx-stream-error-<account id>": {"error", "code"}, the text the page shows and the code it
// decides on, as a command's error.
struct StreamError {
  using Payload = StreamEnded;
  static constexpr std::string_view kName = "mx-stream-error-";
  static constexpr bool kPerAccount = true;
  static Json to_json(const Payload& ended);
};

// A dialog opened, or went, in a tab of an account's headless browser.
// {"accountId", "tabId", "type": "alert" | "confirm" | "prompt" | "beforeunload" | null,
// "message", "defaultPrompt"}; null, "" and "" when it has gone.
struct Dialog {
  using Payload = DialogChange;
  static constexpr std::string_view kName = "mx-dialog";
  static constexpr bool kPerAccount = false;
  static Json to_json(const Payload& change);
};

// The whole catalogue: what the page's event map must name.
using All = std::tuple<Health, Environment, Frame, StreamError, Dialog>;

// The name an event is sent under.
template <typename E>
std::string name_for(const typename E::Payload& payload) {
  if constexpr (E::kPerAccount) {
    return std::string(E::kName) + std::to_string(payload.account_id);
  } else {
    return std::string(E::kName);
  }
}

}  // namespace event

// Frames keep one slot per name in a receiver's queue (see `EventQueue`).
bool is_frame_event(std::string_view name);

// The names as the page's event map keys them: the fixed names, and each prefix followed by
// "${number}" for the account id.
std::vector<std::string> event_names();

}  // namespace merxel
