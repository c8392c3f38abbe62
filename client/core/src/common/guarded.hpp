#pragma once

#include <mutex>
#include <shared_mutex>

// Which lock guards which member, said so that clang checks it (-Wthread-safety in the clang
// build): reading or writing a guarded member without its lock does not compile there. Other
// compilers see plain mutexes. The analysis cannot follow a lock held across `co_await` or
// handed out inside a value (Poisonable, AsyncMutex); those stay outside it.
#if defined(__clang__)
#define MX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MX_THREAD_ANNOTATION(x)
#endif

#define MX_CAPABILITY(x) MX_THREAD_ANNOTATION(capability(x))
#define MX_SCOPED_CAPABILITY MX_THREAD_ANNOTATION(scoped_lockable)
#define MX_GUARDED_BY(x) MX_THREAD_ANNOTATION(guarded_by(x))
#define MX_REQUIRES(...) MX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define MX_REQUIRES_SHARED(...) MX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define MX_ACQUIRE(...) MX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define MX_ACQUIRE_SHARED(...) MX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define MX_RELEASE(...) MX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define MX_RELEASE_SHARED(...) MX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define MX_RELEASE_GENERIC(...) MX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define MX_EXCLUDES(...) MX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace merxel {

// A std::mutex the analysis knows as a lock.
class MX_CAPABILITY("mutex") Mutex {
 public:
  void lock() MX_ACQUIRE() { m_.lock(); }
  void unlock() MX_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// A std::shared_mutex the analysis knows as a lock, taken alone or shared.
class MX_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() MX_ACQUIRE() { m_.lock(); }
  void unlock() MX_RELEASE() { m_.unlock(); }
  void lock_shared() MX_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() MX_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its scope. It may be let go and taken again inside it, which is what a wait
// on a std::condition_variable_any does. Such a wait's condition is read in the waiting
// function's own loop, not in a predicate lambda, which the analysis checks as a function of
// its own, without the lock.
class MX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) MX_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() MX_RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() MX_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() MX_RELEASE() {
    held_ = false;
    m_.unlock();
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// Holds a SharedMutex alone for its scope.
class MX_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) MX_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() MX_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex shared for its scope.
class MX_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) MX_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() MX_RELEASE_GENERIC() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace merxel
