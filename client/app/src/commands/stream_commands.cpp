#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "browser/pages.hpp"
#include "browser/screencast.hpp"
#include "commands/command_table.hpp"
#include "commands/streams.hpp"
#include "common/cancellation.hpp"
#include "event_catalogue.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// A window narrower than this is one no site lays out for.
constexpr int kLeastLayout = 200;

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
  bool streaming = false;
  auto ended = co_await state.environments.with_page(
      account_id, PageFor::Viewer, [&](Page& page) -> asio::awaitable<Status> {
        MERXEL_CO_TRY(const auto port, co_await page.answering());
        // A lock the cards' pictures left on the kept connection would hold the page at their
        // size for as long as that connection lives. Lifted by ending the connection, not by a
        // call on it: a call would hold the connection, and the pictures queued behind it, for
        // as long as a frozen browser leaves it unanswered.
        page.let_go_of_kept();
        streaming = true;
        co_return co_await screencast(port, page.host(), options, [&](std::string_view picture) {
          state.events.emit<event::Frame>({.account_id = account_id, .jpeg_base64 = picture});
        });
      });
  if (ended) co_return;
  // A stop asked for while the page was being reached is no failure of the stream.
  bool stopped = false;
  if (!streaming) stopped = co_await stop_requested();
  if (!stopped) state.events.emit<event::StreamError>({account_id, ended.error()});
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
  // The page is laid out for the view: its window takes the view's size.
  if (auto width = args.opt_int_in("width", kLeastLayout, 8192))
    options.width = static_cast<int>(*width);
  if (auto height = args.opt_int_in("height", kLeastLayout, 8192))
    options.height = static_cast<int>(*height);
  MERXEL_CO_CHECK(co_await state.environments.with_page(account_id, PageFor::Check,
                                                        [](Page& page) -> asio::awaitable<Status> {
                                                          if (!page.port())
                                                            co_return fail(not_started());
                                                          co_return Status{};
                                                        }));

  MERXEL_CO_TRY(auto streams, state.streams.lock());
  auto& entry = (*streams)[account_id];
  // The running stream for the account sees this at its next look and ends quietly.
  if (entry) state.tasks.cancel(entry);
  entry = state.tasks.spawn("stream of account " + std::to_string(account_id),
                            run_stream(state, account_id, options));
  co_return Json(nullptr);
}

}  // namespace

void end_stream(AppState& state, std::int64_t account_id) {
  auto streams = state.streams.lock();
  if (!streams) return;
  if (auto it = (*streams)->find(account_id); it != (*streams)->end()) {
    state.tasks.cancel(it->second);
    (*streams)->erase(it);
  }
}

void register_stream_commands(CommandTable& table) {
  table.add_task("start_stream", start_stream);
  // Asking a stream to stop never fails: no entry (or a poisoned table) means nothing runs
  // that this call could stop.
  table.add_main("stop_stream", [](AppState& state, const Args& args) -> Outcome {
    end_stream(state, args.i64("accountId"));
    return Json(nullptr);
  });
}

}  // namespace merxel
