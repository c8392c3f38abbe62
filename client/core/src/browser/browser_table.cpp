#include "browser/browser_table.hpp"

#include <utility>

namespace merxel {

void record_browser(BrowserTable& browsers, std::int64_t account_id, ChildProcess child) {
  auto table = browsers.lock();
  if (!table) return;
  (*table)->insert_or_assign(account_id, std::move(child));
}

bool recorded_exited(BrowserTable& browsers, std::int64_t account_id) {
  auto table = browsers.lock();
  if (!table) return false;
  auto it = (*table)->find(account_id);
  return it != (*table)->end() && it->second.exited();
}

std::optional<std::uint32_t> recorded_pid(BrowserTable& browsers, std::int64_t account_id) {
  auto table = browsers.lock();
  if (!table) return std::nullopt;
  auto it = (*table)->find(account_id);
  if (it == (*table)->end()) return std::nullopt;
  return it->second.pid();
}

}  // namespace merxel
