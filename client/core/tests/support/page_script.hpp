#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace merxel::test {

// Runs `script` in the platform page (on `host`) of the browser on `port`, as the user's own
// actions would, and waits for its promise; empty when it ran, else what failed — a script that
// throws still answers the call, so its exception is reported too.
std::string run_in_page(std::uint16_t port, const std::string& host, const std::string& script);

// Whether an evaluation counts as the user's own action. Such an action activates the page, and
// a click's delivery check leans on a page not yet activated, so it is asked for only where
// needed: a tab the script opens is not taken for an unasked pop-up.
enum class AsUser { No, Yes };

// The value of `expression` (awaited when it is a promise) in the page on `host` (empty: the
// first page) of the browser on `port`; what failed, as a JSON string, when it could not run.
nlohmann::json page_value(std::uint16_t port, const std::string& host,
                          const std::string& expression, AsUser as_user = AsUser::No);

}  // namespace merxel::test
