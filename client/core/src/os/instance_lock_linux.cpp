#include "os/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace merxel {

namespace {

// The holder writes its id right after taking the lock; a start that is refused in between
// reads an empty file for that long.
constexpr auto kHolderNamesItselfBound = std::chrono::seconds(2);

std::string os_error(const std::string& what, const std::filesystem::path& file) {
  return what + " " + file.string() + ": " + std::strerror(errno);
}

bool write_own_pid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// The id the holder wrote, once a whole line is there; 0 before.
std::uint32_t read_holder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  const char* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
  if (!end) return 0;
  std::uint32_t pid = 0;
  auto [ptr, ec] = std::from_chars(buf, end, pid);
  return ec == std::errc() && ptr == end ? pid : 0;
}

}  // namespace

std::expected<InstanceLock, InstanceLockRefusal> InstanceLock::acquire(
    const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(InstanceLockRefusal{0, os_error("无法打开", file)});
  InstanceLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + kHolderNamesItselfBound;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(InstanceLockRefusal{0, os_error("无法锁定", file)});
    // Held: by whom, once the holder has written it. A holder that ends meanwhile frees the
    // lock, which the next round takes.
    if (const std::uint32_t holder = read_holder(fd)) {
      return std::unexpected(InstanceLockRefusal{holder, {}});
    }
    if (std::chrono::steady_clock::now() >= until) {
      return std::unexpected(InstanceLockRefusal{0, file.string() + " 已被另一个进程锁定"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!write_own_pid(fd))
    return std::unexpected(InstanceLockRefusal{0, os_error("无法写入", file)});
  return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace merxel
