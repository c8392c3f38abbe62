/*
 * Gives one holder at a time access to a value and refuses later ones after a failure. lock()
 * hands out a Guard that carries the held mutex together with access to the value. The Guard's
 * destructor sets the flag that lock() and poisoned() read under that mutex.
 */
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/app_error.hpp"

namespace merxel {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// A mutex that owns its value and remembers when a holder left by an exception:
// the value may be half-changed, so every later `lock()` is refused.
template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      // Compared with the count at creation, so a guard taken and dropped normally during another
      // unwinding does not poison. The flag is written while lock_ still holds the mutex.
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... Args>
  explicit Poisonable(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_)
      return fail(AppError::plain(error_code::kPoisonedLock, std::string(kPoisonedLock)));
    return guard;
  }

  bool poisoned() {
    std::lock_guard l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace merxel
