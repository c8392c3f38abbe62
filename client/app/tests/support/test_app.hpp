#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "commands/command.hpp"

namespace boost::asio {
class thread_pool;
}

namespace merxel::test {

// "ok", or the error a command answered: what a test compares and prints.
std::string outcome_of(const Reply& reply);

// The application as start-up builds it — the real setup step on a fresh data directory, the
// real command table and dispatcher, a runtime of two threads — without a front door.
// The test's thread plays the main thread.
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

  // Ends the application's own work: the health monitor, then whatever the runtime still runs
  // (a stream whose stop flag is set ends at its next frame). No thread of the application
  // emits an event after it. Again later: nothing.
  void stop();

  AppState& state() { return *state_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  bool owns_dir_ = false;
  std::unique_ptr<boost::asio::thread_pool> runtime_;
  std::unique_ptr<AppState> state_;
  CommandTable table_;
};

}  // namespace merxel::test
