#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "auth/auth_runtime.hpp"
#include "browser/browser_table.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"
#include "events.hpp"
#include "store/sqlite_store.hpp"

namespace boost::asio {
class thread_pool;
}

namespace merxel {

// The one application state, built by the setup step and alive until the process ends.
// Each table has its own mutex; none is held across a network call, a launch or a wait.
struct AppState {
  std::filesystem::path data_dir;
  Poisonable<SqliteStore> store;
  // The session runtime: identity client, token store and the cached session. Set by the
  // setup step; no session is cached at start.
  std::unique_ptr<AuthRuntime> auth;
  // Browsers the application started: account id → child-process handle. Replacing an entry
  // releases the old handle without stopping its browser.
  BrowserTable browsers;
  // Screencasts that are running: account id → stop flag shared with the streaming task.
  Poisonable<std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>>> streams;
  // The runtime that task commands and screencasts run on.
  boost::asio::thread_pool* runtime = nullptr;
  EventBus events;
  Clock clock = system_now;

  AppState(std::filesystem::path dir, SqliteStore s)
      : data_dir(std::move(dir)), store(std::move(s)) {}
};

}  // namespace merxel
