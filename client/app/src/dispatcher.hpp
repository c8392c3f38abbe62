#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commands/command_table.hpp"

namespace merxel {

struct AppState;

// Runs one call of a named command. Knows nothing of transports: both front doors call it.
// Main-thread commands run before `dispatch` returns (the caller is the main thread); task
// commands start on the runtime and `done` is called from a runtime thread. `done` is
// called exactly once per dispatch.
class Dispatcher {
 public:
  using Done = std::function<void(Reply)>;

  Dispatcher(AppState& state, const CommandTable& table) : state_(state), table_(table) {}

  void dispatch(std::string_view name, nlohmann::json args, Done done);

 private:
  AppState& state_;
  const CommandTable& table_;
};

}  // namespace merxel
