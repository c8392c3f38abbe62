#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "os/machine_id.hpp"

namespace merxel {

namespace {

// systemd's identifier first, then the older D-Bus copy that some systems keep instead.
constexpr const char* kSources[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

}  // namespace

std::expected<std::string, std::string> read_machine_id() {
  std::string first_error;
  for (const char* path : kSources) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (first_error.empty()) first_error = std::string(std::strerror(errno)) + " (" + path + ")";
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return std::unexpected(first_error);
}

}  // namespace merxel
