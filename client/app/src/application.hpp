#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commands/command_table.hpp"
#include "common/app_error.hpp"

namespace merxel {

struct AppState;
class Dispatcher;

struct ApplicationOptions {
  // Threads of the runtime; 0: as many as the machine has cores, at least 2.
  unsigned threads = 0;
  // The commands the dispatcher offers (tests and fuzzing may narrow them).
  CommandTable commands = build_command_table();
};

// How long stopping waits for the application's tasks to end.
inline constexpr std::chrono::seconds kStopBound{5};

// The running application, the same for both front doors and the tests: the runtime, the state
// the setup step builds, the command table and the dispatcher. It owns every task on the
// runtime through the state's task group. It is destroyed in an order that holds by
// construction: the tasks end first, then the runtime's threads and whatever they still hold,
// and only then the state they touch.
class Application {
 public:
  // Takes the data directory for this process alone, then runs the setup step on a runtime of
  // the application's own; no long task runs yet. Nothing in the directory but its lock file
  // is touched before it is held. Fails with `app.instance_running` when another instance
  // holds it, else `app.start_failed`, with the message start-up prints before it exits.
  static Result<std::unique_ptr<Application>> create(ApplicationOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts the long tasks: the health monitor's rounds and the memory budget's watch.
  void start();
  // Asks every task to end and waits for them, at most kStopBound. A task still running then
  // is logged and the process ends on the spot (_exit, status 1): freeing what it uses would be
  // worse. Again later: nothing.
  void stop();

  AppState& state();
  Dispatcher& dispatcher();

  struct Parts;

 private:
  explicit Application(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace merxel
