/*
 * Walks a list of files in order and returns the untrimmed text of the first one that holds more
 * than whitespace; the public entry point supplies the two system paths.
 */
#include "os/machine_id.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace merxel {

namespace {

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::expected<std::string, std::string> read_machine_id_from(
    std::span<const std::filesystem::path> sources) {
  // Keeps the first open failure other than a missing file. It is returned only when no later
  // source yields text, so a readable second file still wins.
  std::string first_error;
  for (const auto& path : sources) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      if (errno != ENOENT && first_error.empty()) {
        first_error = std::string(std::strerror(errno)) + " (" + path.string() + ")";
      }
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (blank(text.str())) continue;
    return text.str();
  }
  if (!first_error.empty()) return std::unexpected(first_error);
  return std::string();
}

std::expected<std::string, std::string> read_machine_id() {
  // systemd's identifier first, then the older D-Bus copy that some systems keep instead.
  static const std::filesystem::path kSources[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return read_machine_id_from(kSources);
}

}  // namespace merxel
