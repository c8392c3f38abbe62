#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace merxel {

// Why a data directory could not be held.
struct InstanceLockRefusal {
  // The process that holds the directory; 0 when the lock could not be taken for another
  // reason (the file cannot be made, say), which `reason` then gives.
  std::uint32_t holder = 0;
  std::string reason;
};

// This process's exclusive hold on a data directory, through a lock file in it. The kernel
// lets go of the lock when the holder ends however it ends, so a killed instance never blocks
// the next one. The file names the holder's process id for whoever is refused. Its descriptor
// is close-on-exec: the browsers an instance starts outlive it and must not keep the
// directory held.
class InstanceLock {
 public:
  // Takes the lock on `file` (created 0600 when missing) without waiting for it.
  static std::expected<InstanceLock, InstanceLockRefusal> acquire(
      const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Lets go of the lock. The file stays: removing it would let a later instance lock a new
  // file while an earlier one still locks the removed one.
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace merxel
