#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace merxel {

struct HealthChange;
struct BudgetStop;
class AppError;

// Every native event the page receives, its name and its payload, written down once. The page
// mirrors this list as its typed `EventMap` (client/ui/src/api/events.ts); the contract test
// compares the two through `event_names()`.
namespace event {

// A change in an account's sign-in health: `health_payload`.
inline constexpr std::string_view kHealth = "mx-health";
// An environment stopped, and why: `environment_stopped_payload`.
inline constexpr std::string_view kEnvironment = "mx-environment";
// "mx-frame-<account id>": one Base64 JPEG picture of the account's screencast (a string).
inline constexpr std::string_view kFramePrefix = "mx-frame-";
// "mx-stream-error-<account id>": the error that ended the screencast,
// `stream_error_payload`.
inline constexpr std::string_view kStreamErrorPrefix = "mx-stream-error-";

}  // namespace event

std::string frame_event(std::int64_t account_id);
std::string stream_error_event(std::int64_t account_id);
bool is_frame_event(std::string_view name);

// {"accountId", "kind": "dropped" | "silent" | "back" | "answers_again" | "exit_down" |
// "exit_back" | "exit_changed", "state", "note", "at"}, and for an exit's news "exitAddress"
// (exit back, exit changed) and "previousExitAddress" (exit changed).
Json health_payload(const HealthChange& change);

// {"error", "code"}: the text the page shows and the code it decides on, as a command's error.
Json stream_error_payload(const AppError& error);

// Why an environment stopped.
enum class StopReason { User, MemoryBudget };
// {"accountId", "state": "stopped", "reason": "user"}, or with the reason "memory_budget" also
// {"pssBytes", "totalPssBytes", "budgetBytes"}.
Json environment_stopped_payload(std::int64_t account_id, StopReason reason);
Json environment_stopped_payload(const BudgetStop& stop);

// The names as the page's event map keys them: the fixed names, and each prefix followed by
// "${number}" for the account id.
std::vector<std::string> event_names();

}  // namespace merxel
