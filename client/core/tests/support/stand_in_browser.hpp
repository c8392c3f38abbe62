#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace merxel::test {

// Makes the process the profile's browser the way a real browser declares itself: the
// profile's "SingletonLock" names it as "<host>-<pid>", replacing any lock there. A stand-in
// (perl under the browser's switches) then counts as the browser; anything else naming the
// profile still does not.
inline void claim_profile(const std::string& profile, std::uint32_t pid) {
  namespace fs = std::filesystem;
  fs::create_directories(profile);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const fs::path lock = fs::path(profile) / "SingletonLock";
  std::error_code ignored;
  fs::remove(lock, ignored);
  fs::create_symlink(std::string(host) + "-" + std::to_string(pid), lock);
}

}  // namespace merxel::test
