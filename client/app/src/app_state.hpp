#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "auth/auth_runtime.hpp"
#include "browser/environment_supervisor.hpp"
#include "browser/health_monitor.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"
#include "events.hpp"
#include "store/sqlite_store.hpp"

namespace boost::asio {
class thread_pool;
}

namespace merxel {

// The one application state, built by the setup step and alive until the process ends.
// Each table has its own mutex; none is held across a network call, a launch or a wait (an
// account's environment lifecycle is serialised by its owner with a coroutine lock instead).
struct AppState {
  std::filesystem::path data_dir;
  Poisonable<SqliteStore> store;
  // The session runtime: identity client, token store and the cached session. Set by the
  // setup step; no session is cached at start.
  std::unique_ptr<AuthRuntime> auth;
  // The owner of every account's browser environment, with the table of browsers the
  // application started.
  EnvironmentSupervisor environments{store};
  // Screencasts that are running: account id → stop flag shared with the streaming task.
  Poisonable<std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>>> streams;
  // The runtime that task commands and screencasts run on.
  boost::asio::thread_pool* runtime = nullptr;
  EventBus events;
  // Memory budget checks asked for and not yet run; one runs at a time.
  std::atomic<int> budget_requests{0};
  Clock clock = system_now;
  // Watches the signed-in accounts' sessions and tells of changes on `events`. Started by the
  // setup step; stopped by the front door before the runtime ends (last, so it goes first).
  std::unique_ptr<HealthMonitor> health;

  AppState(std::filesystem::path dir, SqliteStore s)
      : data_dir(std::move(dir)), store(std::move(s)) {}
};

}  // namespace merxel
