#include "application.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "app_state.hpp"
#include "dispatcher.hpp"
#include "memory_budget.hpp"
#include "setup.hpp"

namespace merxel {

// Declared in the order they are made; destroyed in the reverse. The runtime goes before the
// state: joining it and destroying what it still holds (a coroutine's frame waiting on a
// timer, say) runs destructors that reach into the state.
struct Application::Parts {
  std::unique_ptr<AppState> state;
  CommandTable commands;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<boost::asio::thread_pool> runtime;
  bool stopped = false;
};

Result<std::unique_ptr<Application>> Application::create(ApplicationOptions options) {
  auto parts = std::make_unique<Parts>();
  const unsigned threads =
      options.threads ? options.threads : std::max(2u, std::thread::hardware_concurrency());
  parts->runtime = std::make_unique<boost::asio::thread_pool>(threads);
  // The runtime's reactor (its poll and timer descriptors) is made now rather than by whichever
  // task first waits, so what the started application holds is settled when start-up ends.
  { boost::asio::steady_timer settle(*parts->runtime); }
  MERXEL_TRY(parts->state, setup(*parts->runtime));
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
  start_budget_watch(state);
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
