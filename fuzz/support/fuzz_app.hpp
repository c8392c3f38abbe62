#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>

#include "commands/command_table.hpp"

namespace merxel {
struct AppState;
class Application;
}  // namespace merxel

namespace merxel::fuzz {

// Commands that start no browser and reach no network as long as no account has a DevTools
// port; none of them gives an account one. The others would launch Chromium or call the
// identity service on arbitrary input.
inline constexpr std::string_view kOfflineCommands[] = {
    "list_platforms", "list_accounts", "list_shops",     "create_account", "finish_login",
    "login_status",   "start_stream",  "stop_stream",    "browser_frame",  "browser_click",
    "browser_key",    "browser_text",  "browser_scroll",
};

// The application as start-up builds it (the real setup step, the real command bodies) on a
// private data directory, with only the offline commands in its table. Commands that add rows
// are counted, so a long run can start afresh before the tables grow large.
class FuzzApp {
 public:
  FuzzApp();
  ~FuzzApp();
  FuzzApp(const FuzzApp&) = delete;
  FuzzApp& operator=(const FuzzApp&) = delete;

  AppState& state();
  const CommandTable& table() const { return table_; }
  // Rows added since start.
  int additions() const { return additions_->load(); }

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<std::atomic<int>> additions_;
  CommandTable table_;
  std::unique_ptr<Application> app_;
};

// A FuzzApp is started afresh after this many added rows.
inline constexpr int kAdditionsBeforeRenewal = 256;

// Logging goes nowhere, except that an error line (a command body that failed with an
// exception other than an argument error) ends the run as a crash.
void install_fuzz_logging();

}  // namespace merxel::fuzz
