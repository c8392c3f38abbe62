#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>

#include "auth/auth_runtime.hpp"
#include "browser/browser_start.hpp"
#include "browser/dialog_notices.hpp"
#include "browser/environment_supervisor.hpp"
#include "browser/health_monitor.hpp"
#include "browser/memory_budget.hpp"
#include "common/local_time.hpp"
#include "common/poison.hpp"
#include "common/task_group.hpp"
#include "events.hpp"
#include "proxy/account_proxies.hpp"
#include "store/sqlite_store.hpp"
#include "trash/account_trash.hpp"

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
  // Every task on the runtime: task commands, streams, the health monitor, the budget's watch
  // and checks, what lives as long as a browser. Stopped by the application before anything
  // here is freed.
  TaskGroup tasks;
  // The accounts' exit proxies: fields in the store, passwords in the keychain.
  AccountProxies proxies{store, ProxyPasswords{}};
  // The accounts' browsers on this machine, with the table of those the application started.
  ChromiumHost browser_host{store, tasks, proxies};
  // The owner of every account's browser environment.
  EnvironmentSupervisor environments{store, browser_host};
  // Deleted accounts: the trash, and the purge that removes them for good. Only directories in
  // the data directory's `profiles` are ever removed.
  AccountTrash trash{store, environments, proxies, data_dir / "profiles"};
  // Screencasts that are running: account id → its streaming task in `tasks`.
  Poisonable<std::map<std::int64_t, TaskGroup::Id>>& streams = environments.viewing().streams();
  EventBus events;
  Clock clock = system_now;
  // Stops what the memory budget leaves no room for, telling the page on `events`. Built by
  // the setup step; its watch runs in `tasks` once the application starts.
  std::unique_ptr<MemoryBudget> budget;
  // Watches the signed-in accounts' sessions and tells of changes on `events`. Built by the
  // setup step; its rounds run in `tasks` once the application starts.
  std::unique_ptr<HealthMonitor> health;
  // Tells of the pages' questions that wait unseen, through `health`. Built by the setup step.
  std::unique_ptr<DialogNotices> dialog_notices;

  AppState(std::filesystem::path dir, SqliteStore s, boost::asio::any_io_executor runtime)
      : data_dir(std::move(dir)), store(std::move(s)), tasks(std::move(runtime)) {}
};

}  // namespace merxel
