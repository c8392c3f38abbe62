#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace merxel {

// Every task the application runs on its runtime — the health monitor, the memory budget's
// watch and checks, streams, task commands — so that stopping can end them all before anything
// they touch is freed. Each task runs on a strand of its own; asking it to end is a terminal
// cancellation of its coroutine, which it sees at its next wait (or, if it chose to only record
// cancellations, where it looks). A task's failure is logged under its name; its cancellation
// is no failure. Thread-safe.
class TaskGroup {
 public:
  using Id = std::uint64_t;

  explicit TaskGroup(boost::asio::any_io_executor executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task`. Once `stop` has begun nothing starts: the task is dropped unstarted and the
  // answer is 0.
  Id spawn(std::string name, boost::asio::awaitable<void> task);
  // Asks one task to end; nothing when it has ended already.
  void cancel(Id id);
  bool running(Id id) const;

  // Asks every task to end and waits until all have, at most `bound`. False when some still
  // run then; each of those is logged by name.
  bool stop(std::chrono::milliseconds bound);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace merxel
