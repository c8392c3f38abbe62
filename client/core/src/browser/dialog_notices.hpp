#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "browser/health_kind.hpp"
#include "browser/page_dialogs.hpp"
#include "common/guarded.hpp"

namespace merxel {

class TaskGroup;
class Viewing;

// How long a question may wait in a page nobody looks at before the person is told of it.
inline constexpr std::chrono::seconds kDialogUnseenBound{10};

// Turns the questions that wait unseen into health notices: a dialog that has waited
// `kDialogUnseenBound` while its environment is neither watched nor streamed is told once as
// `dialog_waiting` (its note ends with the question), and its end, however it ends, as
// `dialog_gone`. Thread-safe; its watches run in `tasks`.
class DialogNotices {
 public:
  using Tell = std::function<void(std::int64_t account_id, HealthKind kind, std::string note)>;
  DialogNotices(const PageDialogs& dialogs, Viewing& viewing, TaskGroup& tasks, Tell tell);

  // Each change of the dialogs' board, as its listener hears it.
  void changed(const DialogChange& change);

 private:
  boost::asio::awaitable<void> watch(std::int64_t account_id, PageDialog dialog);
  bool unwatched(std::int64_t account_id);

  const PageDialogs& dialogs_;
  Viewing& viewing_;
  TaskGroup& tasks_;
  Tell tell_;
  Mutex mutex_;  // never held across a wait or a tell
  std::set<std::pair<std::int64_t, std::string>> told_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
