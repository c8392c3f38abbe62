#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/screencast.hpp"
#include "commands/command_table.hpp"
#include "commands/view_commands.hpp"
#include "common/cancellation.hpp"
#include "environment_events.hpp"
#include "event_catalogue.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// The streaming task, in the application's tasks; a stop is its cancellation. It never touches
// `streams`: the entry stays until the next start or stop for the account, also after a
// failure. The stream makes sure of the browser itself, so that starting one answers at once
// even when the browser is slow to answer; a stop asked for meanwhile is only recorded, never
// thrown into that start, and looked at once it is done.
asio::awaitable<void> run_stream(AppState& state, std::int64_t account_id,
                                 ScreencastOptions options) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const bool stopped_before = co_await record_cancellation_only();
  if (stopped_before) co_return;
  const std::string error_event = stream_error_event(account_id);
  auto target = co_await read_view_target(state, account_id, PageFor::Viewer);
  if (!target) {
    const bool stopped = co_await stop_requested();
    if (!stopped) emit_quietly(state, error_event, stream_error_payload(target.error()));
    co_return;
  }
  const std::string frame = frame_event(account_id);
  auto ended = co_await screencast(
      target->port, std::move(target->host), options,
      [&](std::string_view picture) { emit_quietly(state, frame, Json(std::string(picture))); });
  if (!ended) emit_quietly(state, error_event, stream_error_payload(ended.error()));
}

asio::awaitable<Outcome> start_stream(AppState& state, Args args) {
  const std::int64_t account_id = args.i64("accountId");
  // The workspace asks for frames at the page's own size, so one page pixel is one of the view.
  ScreencastOptions options;
  if (auto quality = args.opt_int_in("quality", 0, 100))
    options.quality = static_cast<int>(*quality);
  if (auto width = args.opt_int_in("maxWidth", 1, 8192))
    options.max_width = static_cast<int>(*width);
  if (auto height = args.opt_int_in("maxHeight", 1, 8192)) {
    options.max_height = static_cast<int>(*height);
  }
  MERXEL_CO_TRY(const auto target, state.environments.stored_target(account_id));
  if (!target.port) co_return fail(not_started());

  MERXEL_CO_TRY(auto streams, state.streams.lock());
  auto& entry = (*streams)[account_id];
  // The running stream for the account sees this at its next look and ends quietly.
  if (entry) state.tasks.cancel(entry);
  entry = state.tasks.spawn("stream of account " + std::to_string(account_id),
                            run_stream(state, account_id, options));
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
      state.tasks.cancel(it->second);
      (*streams)->erase(it);
    }
    return Json(nullptr);
  });
}

}  // namespace merxel
