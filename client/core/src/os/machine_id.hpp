#pragma once

#include <expected>
#include <string>

namespace merxel {

// The machine's stable identifier as the system keeps it (callers trim it): the same text on
// every run on this machine and different between machines; it may be blank. Fails with the
// operating system's description when no source can be read.
std::expected<std::string, std::string> read_machine_id();

}  // namespace merxel
