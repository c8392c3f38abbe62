#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/screencast.hpp"
#include "commands/command.hpp"
#include "commands/view_target.hpp"
#include "environment_events.hpp"
#include "event_catalogue.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// The detached streaming task. It never touches `streams`: the entry stays until the next
// start or stop for the account, also after a failure.
// The stream makes sure of the browser itself, so that starting one answers at once even
// when the browser is slow to answer.
asio::awaitable<void> run_stream(AppState& state, std::int64_t account_id,
                                 std::shared_ptr<std::atomic<bool>> stop) {
  const std::string error_event = stream_error_event(account_id);
  auto target = co_await read_view_target(state, account_id);
  if (!target) {
    if (!stop->load()) emit_quietly(state, error_event, Json(target.error().display()));
    co_return;
  }
  const std::string frame = frame_event(account_id);
  auto ended = co_await screencast(
      target->port, std::move(target->host), ScreencastOptions{}, std::move(stop),
      [&](std::string_view picture) { emit_quietly(state, frame, Json(std::string(picture))); });
  if (!ended) emit_quietly(state, error_event, Json(ended.error().display()));
}

asio::awaitable<Outcome> start_stream(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  MERXEL_CO_TRY(const auto target, state.environments.stored_target(account_id));
  if (!target.port) co_return fail(not_started());

  state.environments.note_picture(account_id);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    MERXEL_CO_TRY(auto streams, state.streams.lock());
    auto [it, inserted] = streams->try_emplace(account_id, stop);
    if (!inserted) {
      // The running stream for the account sees this at its next look and ends quietly.
      it->second->store(true);
      it->second = stop;
    }
  }
  asio::co_spawn(*state.runtime, run_stream(state, account_id, stop),
                 [account_id](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     spdlog::error("stream of account {} failed: {}", account_id, e.what());
                   }
                 });
  co_return Json(nullptr);
}

}  // namespace

void register_stream_commands(CommandTable& table) {
  table.add_task("start_stream", start_stream);
  // Asking a stream to stop never fails: no entry (or a poisoned table) means nothing runs
  // that this call could stop.
  table.add_main("stop_stream", [](AppState& state, const Args& args) -> Outcome {
    std::int64_t account_id = args.i64("accountId");
    auto streams = state.streams.lock();
    if (!streams) return Json(nullptr);
    if (auto it = (*streams)->find(account_id); it != (*streams)->end()) {
      it->second->store(true);
      (*streams)->erase(it);
    }
    return Json(nullptr);
  });
}

}  // namespace merxel
