#include "app_state.hpp"
#include "commands/command.hpp"

namespace merxel {

void register_stream_commands(CommandTable& table) {
  // Asking a stream to stop never fails: no entry (or a poisoned table) means nothing runs
  // that this call could stop.
  table.add_main("stop_stream", [](AppState& state, const Args& args) -> Outcome {
    std::int64_t account_id = args.i64("accountId");
    auto streams = state.streams.lock();
    if (!streams) return Json(nullptr);
    if (auto it = (*streams)->find(account_id); it != (*streams)->end()) {
      it->second->store(true);
      (*streams)->erase(it);
    }
    return Json(nullptr);
  });
}

}  // namespace merxel
