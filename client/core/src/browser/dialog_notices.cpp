#include "browser/dialog_notices.hpp"

#include "browser/viewing.hpp"
#include "common/pause.hpp"
#include "common/task_group.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// How often a waiting question is looked at again once it is old enough: someone may stop
// watching its environment at any time.
constexpr auto kRecheck = 1s;

}  // namespace

DialogNotices::DialogNotices(const PageDialogs& dialogs, Viewing& viewing, TaskGroup& tasks,
                             Tell tell)
    : dialogs_(dialogs), viewing_(viewing), tasks_(tasks), tell_(std::move(tell)) {}

void DialogNotices::changed(const DialogChange& change) {
  if (change.dialog) {
    tasks_.spawn("unseen dialog of account " + std::to_string(change.account_id),
                 watch(change.account_id, *change.dialog));
    return;
  }
  bool was_told = false;
  {
    MutexLock lock(mutex_);
    was_told = told_.erase({change.account_id, change.tab_id}) > 0;
  }
  if (was_told) tell_(change.account_id, HealthKind::DialogGone, kDialogGoneNote);
}

bool DialogNotices::unwatched(std::int64_t account_id) {
  if (viewing_.streamed(account_id)) return false;
  auto seen = viewing_.last_viewed(account_id);
  return !seen || SteadyClock::now() - *seen > viewing_.watch_window();
}

asio::awaitable<void> DialogNotices::watch(std::int64_t account_id, PageDialog dialog) {
  co_await pause_for(kDialogUnseenBound);
  // Bounded by the dialog's life: it ends when the question does.
  for (;;) {
    auto still = dialogs_.waiting_in(account_id, dialog.tab_id);
    if (!still || still->message != dialog.message || still->type != dialog.type) co_return;
    if (unwatched(account_id)) break;
    co_await pause_for(kRecheck);
  }
  {
    MutexLock lock(mutex_);
    if (!told_.insert({account_id, dialog.tab_id}).second) co_return;
  }
  tell_(account_id, HealthKind::DialogWaiting, kDialogWaitingNote + dialog.message);
  // Ended before it was marked told: its end was heard with nothing to clear.
  if (!dialogs_.waiting_in(account_id, dialog.tab_id)) {
    changed({.account_id = account_id, .tab_id = dialog.tab_id, .dialog = std::nullopt});
  }
}

}  // namespace merxel
