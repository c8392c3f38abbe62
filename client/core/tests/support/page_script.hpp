#pragma once

#include <cstdint>
#include <string>

namespace merxel::test {

// Runs `script` in the platform page (on `host`) of the browser on `port`, as the user's own
// actions would, and waits for its promise; empty when it ran, else what failed — a script that
// throws still answers the call, so its exception is reported too.
std::string run_in_page(std::uint16_t port, const std::string& host, const std::string& script);

}  // namespace merxel::test
