/*
 * Runs named coroutines, each on its own strand, and keeps a mutex-guarded table of those that
 * have not ended yet. Spawning enters a task in the table before starting it, and the task's
 * completion handler logs a failure and takes it out again. Cancelling looks a task up under the
 * mutex but posts the request to its strand, where the coroutine runs. Stopping closes the table
 * to new tasks, requests cancellation and sleeps until the table empties or the time is up.
 */
#include "common/task_group.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <exception>
#include <map>

#include "common/guarded.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

// One running task. `signal`, `cancelled` and `ended` are touched on `strand` only.
struct GroupTask {
  GroupTask(std::string n, asio::any_io_executor executor)
      : name(std::move(n)), strand(asio::make_strand(executor)) {}
  std::string name;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool cancelled = false;
  bool ended = false;
};

// The one place a task's exception is looked at: the end of a cancelled task is no failure.
void log_task_end(const GroupTask& task, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // Both conditions count: an aborted operation in a task nobody cancelled is still logged as a
    // failure.
    if (task.cancelled && e.code() == asio::error::operation_aborted) return;
    spdlog::error("{} failed: {}", task.name, e.what());
  } catch (const std::exception& e) {
    spdlog::error("{} failed: {}", task.name, e.what());
  } catch (...) {
    spdlog::error("{} failed", task.name);
  }
}

}  // namespace

// Shared by the group and each task's completion handler, so a task that ends after the group is
// gone still has a table to leave.
struct TaskGroup::Impl {
  explicit Impl(asio::any_io_executor e) : executor(std::move(e)) {}

  asio::any_io_executor executor;
  mutable Mutex mutex;
  std::condition_variable_any all_ended;
  bool stopping MX_GUARDED_BY(mutex) = false;
  // Starts at 1 because `spawn` answers 0 for a refusal: the first two tasks get 1 and 2.
  Id next_id MX_GUARDED_BY(mutex) = 1;
  std::map<Id, std::shared_ptr<GroupTask>> tasks MX_GUARDED_BY(mutex);

  void ended(Id id) {
    MutexLock lock(mutex);
    tasks.erase(id);
    if (tasks.empty()) all_ended.notify_all();
  }

  // Hands out a shared pointer, so the entry stays valid after the mutex is released even if the
  // task ends meanwhile.
  std::shared_ptr<GroupTask> find(Id id) const {
    MutexLock lock(mutex);
    auto it = tasks.find(id);
    return it == tasks.end() ? nullptr : it->second;
  }
};

namespace {

// Emitted on the task's strand, where its coroutine runs, and never once it has ended: its
// handlers in the signal's slot are gone by then.
void cancel_group_task(const std::shared_ptr<GroupTask>& task) {
  asio::post(task->strand, [task] {
    if (task->ended || task->cancelled) return;
    task->cancelled = true;
    task->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(executor))) {}

TaskGroup::~TaskGroup() = default;

TaskGroup::Id TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  auto entry = std::make_shared<GroupTask>(std::move(name), impl_->executor);
  Id id = 0;
  {
    MutexLock lock(impl_->mutex);
    // Checked under the same lock as the insertion, so a task is either refused or already in the
    // table when `stop` walks it.
    if (impl_->stopping) return 0;
    id = impl_->next_id++;
    impl_->tasks.emplace(id, entry);
  }
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(), [impl = impl_, entry, id](std::exception_ptr failure) {
                       entry->ended = true;
                       log_task_end(*entry, failure);
                       impl->ended(id);
                     }));
  return id;
}

void TaskGroup::cancel(Id id) {
  if (auto task = impl_->find(id)) cancel_group_task(task);
}

bool TaskGroup::running(Id id) const {
  return impl_->find(id) != nullptr;
}

// Blocks the calling thread, so the executor needs another thread to run the tasks; otherwise none
// can end before `bound` passes.
bool TaskGroup::stop(std::chrono::milliseconds bound) {
  Impl& impl = *impl_;
  MutexLock lock(impl.mutex);
  impl.stopping = true;
  for (const auto& [id, task] : impl.tasks) cancel_group_task(task);
  // Fixed once, so wake-ups that find tasks left do not extend the wait.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!impl.tasks.empty()) {
    if (impl.all_ended.wait_until(lock, until) == std::cv_status::timeout) break;
  }
  // Looked at again after a timeout, since the last task may have ended just at the deadline.
  if (impl.tasks.empty()) return true;
  for (const auto& [id, task] : impl.tasks) {
    spdlog::error("{} still runs {} ms after it was asked to end", task->name, bound.count());
  }
  return false;
}

}  // namespace merxel
