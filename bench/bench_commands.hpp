#pragma once

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "app_state.hpp"
#include "bench_support.hpp"
#include "commands/command_table.hpp"
#include "dispatcher.hpp"

namespace merxel::bench {

// One command through the real dispatcher, as a front door calls it; its result. A command
// that fails or is not answered within a minute ends the benchmark.
inline Json call_command(AppState& state, const CommandTable& table, const std::string& name,
                         Json args) {
  std::promise<Reply> answer;
  auto future = answer.get_future();
  Dispatcher(state, table).dispatch(name, std::move(args), [&](Reply r) {
    answer.set_value(std::move(r));
  });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    die(name + " not answered");
  }
  auto r = future.get();
  if (!r) die(name + " failed: " + r.error().message);
  return *r;
}

}  // namespace merxel::bench
