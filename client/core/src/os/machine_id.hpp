#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace merxel {

// The machine's stable identifier as the system keeps it (callers trim it): the same text on
// every run on this machine and different between machines. A source that is missing or blank
// (a container, a first boot) gives way to the next; blank when none has an identifier. Fails
// with the operating system's description when a source exists but cannot be read.
std::expected<std::string, std::string> read_machine_id();
// The same from other sources, in order (tests).
std::expected<std::string, std::string> read_machine_id_from(
    std::span<const std::filesystem::path> sources);

}  // namespace merxel
