#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "common/poison.hpp"
#include "os/process.hpp"

namespace merxel {

// The browsers the application started, by account id. At most one entry per account.
using BrowserTable = Poisonable<std::map<std::int64_t, ChildProcess>>;

// Records the handle under the account. An earlier entry is released, not stopped: its
// browser keeps running (and is still reaped when it ends). With a poisoned table the handle
// is not recorded and the browser runs untracked.
void record_browser(BrowserTable& browsers, std::int64_t account_id, ChildProcess child);

// The process id recorded for the account, if any.
std::optional<std::uint32_t> recorded_pid(BrowserTable& browsers, std::int64_t account_id);

// Whether the account's recorded browser has ended; false when none is recorded.
bool recorded_exited(BrowserTable& browsers, std::int64_t account_id);

}  // namespace merxel
