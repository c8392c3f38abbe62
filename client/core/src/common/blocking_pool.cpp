#include "common/blocking_pool.hpp"

#include <condition_variable>

#include "common/guarded.hpp"

namespace merxel {

namespace {

// The pool's threads are never joined, so what they touch lives until the process ends.
struct Out {
  Mutex mutex;
  std::condition_variable_any changed;
  long calls MX_GUARDED_BY(mutex) = 0;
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
  Out& o = out();
  MutexLock lock(o.mutex);
  ++o.calls;
}

void returned() {
  Out& o = out();
  MutexLock lock(o.mutex);
  if (--o.calls == 0) o.changed.notify_all();
}

}  // namespace blocking_detail

bool blocking_calls_returned(std::chrono::milliseconds bound) {
  Out& o = out();
  MutexLock lock(o.mutex);
  const auto until = std::chrono::steady_clock::now() + bound;
  while (o.calls != 0) {
    if (o.changed.wait_until(lock, until) == std::cv_status::timeout) return o.calls == 0;
  }
  return true;
}

}  // namespace merxel
