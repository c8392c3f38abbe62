/*
 * Keeps a board of the dialogs waiting in each account's browser, keyed by account and then by
 * tab. Keepers register their connection and report dialogs as opened or closed; each reported
 * change updates the board under the mutex and is told to the listener after the mutex is
 * released. An answer goes out through the registered connection, but the board changes only when
 * the keeper reports back, so answering means sending and then polling the board. Without a live
 * keeper, an answer cannot be delivered.
 */
#include "browser/page_dialogs.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "cdp/cdp.hpp"
#include "common/pause.hpp"

namespace merxel {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Chromium closes an answered dialog at once; a loaded machine may take a moment to say so.
constexpr auto kAnswerBound = 3s;
// Sets the pace both of waiting for a dialog to appear and of waiting for an answered one to go.
constexpr auto kAnswerPoll = 10ms;

}  // namespace

AppError dialog_open() {
  return AppError::browser(error_code::kBrowserDialogOpen, "页面有对话框等待回应");
}

void PageDialogs::set_listener(Listener listener) {
  MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

void PageDialogs::tell(const std::vector<DialogChange>& changes) const {
  // The listener is copied under the lock and called without it, so it may call back into this
  // board without blocking on a mutex its own thread holds.
  Listener listener;
  {
    MutexLock lock(mutex_);
    listener = listener_;
  }
  if (!listener) return;
  for (const auto& change : changes) listener(change);
}

void PageDialogs::keeper_started(std::int64_t account_id, std::weak_ptr<Cdp> browser) {
  MutexLock lock(mutex_);
  // Creates the account's entry or takes over the existing one; replacing the connection here is
  // what makes a later end of the older keeper count as outdated.
  auto& account = accounts_[account_id];
  account.browser = std::move(browser);
  account.since = SteadyClock::now();
}

std::optional<SteadyClock::time_point> PageDialogs::watched_since(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto found = accounts_.find(account_id);
  if (found == accounts_.end()) return std::nullopt;
  return found->second.since;
}

// Drops the account's whole entry and reports each of its tabs as having no dialog, so that a
// listener does not go on showing questions nobody can answer.
void PageDialogs::keeper_ended(std::int64_t account_id, const std::weak_ptr<Cdp>& browser) {
  std::vector<DialogChange> gone;
  {
    MutexLock lock(mutex_);
    auto found = accounts_.find(account_id);
    // A newer keeper of the account's browser has taken over: what it knows stays.
    if (found == accounts_.end() || found->second.browser.owner_before(browser) ||
        browser.owner_before(found->second.browser)) {
      return;
    }
    for (const auto& [tab, waiting] : found->second.tabs) {
      gone.push_back({.account_id = account_id, .tab_id = tab, .dialog = std::nullopt});
    }
    accounts_.erase(found);
  }
  tell(gone);
}

void PageDialogs::opened(std::int64_t account_id, PageDialog dialog, std::string session) {
  // The change takes its own copy of the dialog before the original is moved onto the board.
  DialogChange change{.account_id = account_id, .tab_id = dialog.tab_id, .dialog = dialog};
  {
    MutexLock lock(mutex_);
    auto& waiting = accounts_[account_id].tabs[dialog.tab_id];
    // A tab holds one entry, so a new report replaces whatever the tab had, session included.
    waiting = Waiting{.dialog = std::move(dialog), .session = std::move(session)};
  }
  tell({change});
}

void PageDialogs::closed(std::int64_t account_id, const std::string& tab_id) {
  {
    MutexLock lock(mutex_);
    auto found = accounts_.find(account_id);
    // A close for a tab without an entry changes nothing and is not told. The account's entry
    // stays even when its last dialog goes, since it also holds the connection and its start time.
    if (found == accounts_.end() || found->second.tabs.erase(tab_id) == 0) return;
  }
  tell({{.account_id = account_id, .tab_id = tab_id, .dialog = std::nullopt}});
}

std::vector<PageDialog> PageDialogs::waiting(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  std::vector<PageDialog> list;
  if (auto found = accounts_.find(account_id); found != accounts_.end()) {
    for (const auto& [tab, waiting] : found->second.tabs) list.push_back(waiting.dialog);
  }
  return list;
}

bool PageDialogs::any_waiting(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto found = accounts_.find(account_id);
  return found != accounts_.end() && !found->second.tabs.empty();
}

// Has no time limit of its own: while no dialog opens it keeps polling, so the caller has to end
// it.
asio::awaitable<void> PageDialogs::until_opened(std::int64_t account_id) const {
  while (!any_waiting(account_id)) co_await pause_for(kAnswerPoll);
}

std::optional<PageDialog> PageDialogs::waiting_in(std::int64_t account_id,
                                                  const std::string& tab_id) const {
  MutexLock lock(mutex_);
  auto found = accounts_.find(account_id);
  if (found == accounts_.end()) return std::nullopt;
  auto tab = found->second.tabs.find(tab_id);
  if (tab == found->second.tabs.end()) return std::nullopt;
  return tab->second.dialog;
}

// Picks the tab and copies what the sending needs under the lock, then sends and waits without it.
// The pointer to the tabs is valid only inside the locked block, as a keeper may erase the entry
// afterwards.
asio::awaitable<Status> PageDialogs::answer(std::int64_t account_id, std::string tab_id,
                                            bool accept, std::optional<std::string> prompt_text) {
  std::shared_ptr<Cdp> browser;
  std::string session;
  {
    MutexLock lock(mutex_);
    auto found = accounts_.find(account_id);
    const auto* tabs = found == accounts_.end() ? nullptr : &found->second.tabs;
    if (!tabs || tabs->empty()) {
      co_return fail(AppError::browser(error_code::kBrowserNoDialog, "没有等待回应的对话框"));
    }
    if (tab_id.empty()) {
      if (tabs->size() > 1) {
        co_return fail(AppError::browser(error_code::kBrowserDialogsAmbiguous,
                                         "有多个对话框等待回应，请指明标签页"));
      }
      tab_id = tabs->begin()->first;
    }
    auto tab = tabs->find(tab_id);
    if (tab == tabs->end()) {
      co_return fail(
          AppError::browser(error_code::kBrowserNoDialog, "这个标签页没有等待回应的对话框"));
    }
    session = tab->second.session;
    // The shared pointer keeps the connection alive through the send, even if its owner lets go of
    // it meanwhile.
    browser = found->second.browser.lock();
  }
  if (!browser) co_return fail(AppError::browser("对话框所在的浏览器连接已断开"));
  nlohmann::json params = {{"accept", accept}};
  if (prompt_text) params["promptText"] = *prompt_text;
  auto sent = co_await browser->send_now("Page.handleJavaScriptDialog", std::move(params), session);
  if (!sent) co_return fail(std::move(sent.error()));
  // The bound starts after the browser has taken the answer, so the time spent sending does not
  // count against it.
  const auto until = SteadyClock::now() + kAnswerBound;
  // The entry goes when the keeper reports the close, or when the keeper ends and the whole
  // account is dropped; both count as success.
  while (waiting_in(account_id, tab_id)) {
    if (SteadyClock::now() >= until) co_return fail(AppError::browser("对话框回应后仍未关闭"));
    co_await pause_for(kAnswerPoll);
  }
  co_return Status{};
}

asio::awaitable<std::vector<PageDialog>> PageDialogs::dismiss_all(std::int64_t account_id) {
  // Works through a snapshot, one dialog after another, so a dialog opened later is not included.
  // A failure is logged and the next one is still tried; each that stays open can cost the full 3
  // seconds.
  auto list = waiting(account_id);
  for (const auto& dialog : list) {
    if (auto done = co_await answer(account_id, dialog.tab_id, false, std::nullopt); !done) {
      spdlog::warn("a dialog of account {} was not dismissed: {}", account_id,
                   done.error().display());
    }
  }
  co_return list;
}

}  // namespace merxel
