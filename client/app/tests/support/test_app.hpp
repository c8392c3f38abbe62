#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "application.hpp"
#include "commands/command_table.hpp"

namespace merxel::test {

// "ok", or the error a command answered: what a test compares and prints.
std::string outcome_of(const Reply& reply);

// The application as start-up builds and starts it — the real setup step on a fresh data
// directory, the real command table and dispatcher, a runtime of two threads, the long tasks —
// without a front door. The test's thread plays the main thread.
class TestApp {
 public:
  // Setup runs with MERXEL_DATA_DIR pointing at `data_dir` (a new temp dir when empty).
  explicit TestApp(std::filesystem::path data_dir = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Dispatches one call and waits for its answer, at most `bound`; a call that is not
  // answered in time fails the test.
  Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
             std::chrono::milliseconds bound = std::chrono::seconds(60));

  // Creates an account (`create_account` with `args`) whose id is this process's own, above
  // pid × 1000: the tests that run beside each other share one keychain, whose items are named
  // by account id, and a fresh database would give each of them the same first id.
  Reply create_own_account(nlohmann::json args);

  // Ends the application's tasks (streams included), as quitting does. No thread of the
  // application emits an event after it. Again later: nothing.
  void stop();
  // Ends the application and lets go of its data directory, which stays for a fresh start on
  // it. Nothing but data_dir() is used after it.
  void close();

  AppState& state();
  Dispatcher& dispatcher();

  // Whether the application's task `id` has ended within `bound`.
  bool task_ends(TaskGroup::Id id, std::chrono::milliseconds bound = std::chrono::seconds(5));
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  bool owns_dir_ = false;
  std::unique_ptr<Application> app_;
};

}  // namespace merxel::test
