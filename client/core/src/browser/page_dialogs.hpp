#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/app_error.hpp"
#include "common/enum_names.hpp"
#include "common/guarded.hpp"

namespace merxel {

class Cdp;

// "页面有对话框等待回应": what a call on a page whose dialog waits is refused with.
AppError dialog_open();

// The questions a page's own script can ask, as the page names them.
enum class DialogType { Alert, Confirm, Prompt, BeforeUnload };
constexpr auto names_of(DialogType) {
  return NameTable<DialogType, 4>{{{DialogType::Alert, "alert"},
                                   {DialogType::Confirm, "confirm"},
                                   {DialogType::Prompt, "prompt"},
                                   {DialogType::BeforeUnload, "beforeunload"}}};
}

// A dialog that waits in one tab of an account's headless browser. While it waits, the tab's
// scripts stop and most of what is asked of the page gets no answer.
struct PageDialog {
  std::string tab_id;  // the tab's DevTools target id
  DialogType type = DialogType::Alert;
  std::string message;
  std::string default_prompt;
};

// A dialog opened (`dialog` set) or gone (`dialog` empty) in the account's tab.
struct DialogChange {
  std::int64_t account_id = 0;
  std::string tab_id;
  std::optional<PageDialog> dialog;
};

// Every dialog that waits in the accounts' headless browsers, as their keepers (see
// browser/session_keeper.hpp) tell them, and the way to answer one: on the keeper's own
// session of its tab, the only one Chromium lets answer it. Thread-safe; the listener is told
// of every change, outside the board's lock.
class PageDialogs {
 public:
  using Listener = std::function<void(const DialogChange&)>;
  void set_listener(Listener listener);

  // A keeper of the account's browser starts: `browser` is its connection.
  void keeper_started(std::int64_t account_id, std::weak_ptr<Cdp> browser);
  // The keeper's connection ended: what it had told is no longer known.
  void keeper_ended(std::int64_t account_id, const std::weak_ptr<Cdp>& browser);

  // A dialog opened in the tab, told on the keeper's `session`.
  void opened(std::int64_t account_id, PageDialog dialog, std::string session);
  void closed(std::int64_t account_id, const std::string& tab_id);

  // When the connection that watches the account's browser now was made; nothing while none
  // does (a dialog opened then cannot be told).
  std::optional<std::chrono::steady_clock::time_point> watched_since(std::int64_t account_id) const;

  std::vector<PageDialog> waiting(std::int64_t account_id) const;
  bool any_waiting(std::int64_t account_id) const;
  // Done once a dialog waits in the account's browser; for racing an act that may open one.
  boost::asio::awaitable<void> until_opened(std::int64_t account_id) const;
  std::optional<PageDialog> waiting_in(std::int64_t account_id, const std::string& tab_id) const;

  // Answers the dialog in `tab_id` (empty: the only one waiting) and waits, within a bound,
  // until it has gone. Refused with `browser.no_dialog` when none waits there and with
  // `browser.dialogs_ambiguous` when two wait and no tab is named.
  boost::asio::awaitable<Status> answer(std::int64_t account_id, std::string tab_id, bool accept,
                                        std::optional<std::string> prompt_text);

  // Dismisses every dialog that waits in the account's browser, as a stop or a switch does
  // before it ends the page; the dialogs dismissed.
  boost::asio::awaitable<std::vector<PageDialog>> dismiss_all(std::int64_t account_id);

 private:
  struct Waiting {
    PageDialog dialog;
    std::string session;
  };
  struct Account {
    std::weak_ptr<Cdp> browser;
    std::optional<std::chrono::steady_clock::time_point> since;
    std::map<std::string, Waiting> tabs;
  };
  void tell(const std::vector<DialogChange>& changes) const;

  mutable Mutex mutex_;  // never held across a wait or a listener
  Listener listener_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, Account> accounts_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
