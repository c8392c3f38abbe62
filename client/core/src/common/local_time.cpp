/*
 * Reads the wall clock and formats it in the local time zone, and measures elapsed steady time.
 */
#include "common/local_time.hpp"

#include <ctime>

namespace merxel {

SystemTime system_now() {
  return std::chrono::system_clock::now();
}

std::string format_local(SystemTime t, const char* format) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in the buffer, which yields an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string now(SystemTime t) {
  return format_local(t, "%Y-%m-%d %H:%M:%S");
}

long long elapsed_ms(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace merxel
