#include "application.hpp"

#include "common/blocking_pool.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>

#include "app_state.hpp"
#include "common/blocking_pool.hpp"
#include "common/fs.hpp"
#include "dispatcher.hpp"
#include "os/instance_lock.hpp"
#include "setup.hpp"
#include "trash_sweep.hpp"

namespace merxel {

// Declared in the order they are made; destroyed in the reverse. The runtime goes before the
// state: joining it and destroying what it still holds (a coroutine's frame waiting on a
// timer, say) runs destructors that reach into the state.
struct Application::Parts {
  // Let go of last, once nothing of this instance uses the directory any more.
  std::optional<InstanceLock> lock;
  std::unique_ptr<AppState> state;
  CommandTable commands;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<boost::asio::thread_pool> runtime;
  bool stopped = false;
};

namespace {

constexpr const char* kLockFileName = "merxel.lock";

AppError start_failed(std::string message) {
  return AppError::plain(error_code::kAppStartFailed, std::move(message));
}

// Two instances on one directory would each take in and supervise the same browsers: one's
// budget stopping what the other shows, one removing the port file the other waits for.
Result<InstanceLock> hold_data_dir(const std::filesystem::path& dir) {
  auto lock = InstanceLock::acquire(dir / kLockFileName);
  if (lock) return std::move(*lock);
  if (lock.error().holder == 0)
    return fail(start_failed("无法锁定数据目录: " + lock.error().reason));
  return fail(AppError::plain(error_code::kAppInstanceRunning,
                              "Merxel 已在运行 (进程 " + std::to_string(lock.error().holder) +
                                  ")，数据目录 " + path_text(dir) + " 同一时间只能由一个实例使用"));
}

}  // namespace

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
  auto parts = std::make_unique<Parts>();
  MERXEL_TRY(const auto dir, resolve_data_dir());
  MERXEL_CHECK(create_private_dirs(dir));
  MERXEL_TRY(parts->lock, hold_data_dir(dir));
  const unsigned threads =
      options.threads ? options.threads : std::max(2u, std::thread::hardware_concurrency());
  parts->runtime = std::make_unique<boost::asio::thread_pool>(threads);
  // The runtime's reactor (its poll and timer descriptors) is made now rather than by whichever
  // task first waits, so what the started application holds is settled when start-up ends.
  { boost::asio::steady_timer settle(*parts->runtime); }
  MERXEL_TRY(parts->state, setup(*parts->runtime, dir));
  parts->commands = std::move(options.commands);
  parts->dispatcher = std::make_unique<Dispatcher>(*parts->state, parts->commands);
  return std::unique_ptr<Application>(new Application(std::move(parts)));
}

Application::Application(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Application::~Application() {
  stop();
}

void Application::start() {
  AppState& state = *parts_->state;
  state.tasks.spawn("health monitor", state.health->run());
  state.budget->start_watch();
  state.environments.start_parking_watch(state.tasks);
  start_trash_sweep(state);
}

void Application::stop() {
  if (parts_->stopped) return;
  parts_->stopped = true;
  if (!parts_->state->tasks.stop(kStopBound)) {
    spdlog::error("stopping: tasks still run after {} s; exiting without freeing what they use",
                  kStopBound.count());
    spdlog::default_logger()->flush();
    ::_exit(1);
  }
  // A call on the blocking pool that handed its result back may still be waking the runtime's
  // threads after its task has ended.
  if (!blocking_calls_returned(kStopBound)) {
    spdlog::error(
        "stopping: blocking calls still out after {} s; exiting without freeing the "
        "runtime they return to",
        kStopBound.count());
    spdlog::default_logger()->flush();
    ::_exit(1);
  }
  // The page connections kept for pictures close on the runtime: let go of them while it runs.
  parts_->state->environments.drop_kept_pages();
  // No task is left that touches the state; what else the runtime holds (a dropped DevTools
  // connection's closing, say) owns what it uses and is destroyed with the runtime.
  parts_->runtime->stop();
  parts_->runtime->join();
}

AppState& Application::state() {
  return *parts_->state;
}

Dispatcher& Application::dispatcher() {
  return *parts_->dispatcher;
}

}  // namespace merxel
