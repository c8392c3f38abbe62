#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "browser/health_tally.hpp"
#include "common/poison.hpp"

namespace merxel {

class SqliteStore;
class EnvironmentSupervisor;

// One look at one account's browser, bounded by the DevTools time-outs. It reads the page list
// and runs one background request inside a headless page; it never navigates, reloads or
// shows a page, and leaves visible windows (where the user works) to the page list alone.
boost::asio::awaitable<Look> look_at(Poisonable<SqliteStore>& store,
                                     EnvironmentSupervisor& environments, std::int64_t account_id);

}  // namespace merxel
