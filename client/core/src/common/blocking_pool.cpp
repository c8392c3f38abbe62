#include "common/blocking_pool.hpp"

#include <condition_variable>
#include <mutex>

namespace merxel {

namespace {

// The pool's threads are never joined, so what they touch lives until the process ends.
struct Out {
  std::mutex mutex;
  std::condition_variable changed;
  long calls = 0;  // guarded by mutex
};

Out& out() {
  static auto* state = new Out;
  return *state;
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(4);  // lives until the process ends
  return *pool;
}

namespace blocking_detail {

void started() {
  std::lock_guard lock(out().mutex);
  ++out().calls;
}

void returned() {
  std::lock_guard lock(out().mutex);
  if (--out().calls == 0) out().changed.notify_all();
}

}  // namespace blocking_detail

bool blocking_calls_returned(std::chrono::milliseconds bound) {
  Out& o = out();
  std::unique_lock lock(o.mutex);
  return o.changed.wait_for(lock, bound, [&o] { return o.calls == 0; });
}

}  // namespace merxel
