#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_table.hpp"
#include "browser/environment_record.hpp"
#include "browser/launch.hpp"
#include "browser/page_dialogs.hpp"
#include "common/app_error.hpp"
#include "common/poison.hpp"

namespace merxel {

class AccountProxies;
class SqliteStore;
class TaskGroup;

// What a start is asked for: the page to open and the form to open it in.
struct StartPlan {
  std::string url;
  BrowserForm form = BrowserForm::Headless;
};

// A browser that answers on `port` with its page committed to `shown`.
struct Started {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string shown;
};

// Called when the keeper of the account's browser at `port` could not be mended while the
// browser runs on: its pages go without their face, credentials and dialog watch.
using UnkeptHandler =
    std::function<boost::asio::awaitable<void>(std::int64_t account_id, std::uint16_t port)>;

// What the environment owner asks of the machine: the browsers themselves. The owner decides
// when; this decides nothing and keeps no state of the accounts'. A test fakes it to drive the
// owner's states without a browser.
class BrowserHost {
 public:
  virtual ~BrowserHost() = default;

  virtual boost::asio::awaitable<Observed> observe(const EnvironmentRecord& record) = 0;
  // Ready: the browser answers on the port it wrote and its page has committed an address. A
  // start that fails leaves nothing of the browser it launched running.
  virtual boost::asio::awaitable<Result<Started>> start(const EnvironmentRecord& record,
                                                        StartPlan plan) = 0;
  // Done when no process of the profile is left. Never fails.
  virtual boost::asio::awaitable<void> stop(const EnvironmentRecord& record) = 0;
  // Shows the windows of a headed browser; its process id, when known.
  virtual std::optional<std::uint32_t> bring_forward(const EnvironmentRecord& record,
                                                     const Observed& observed) = 0;
  // Minimises (or shows again) a headless browser's pages.
  virtual boost::asio::awaitable<Status> set_parked(const EnvironmentRecord& record,
                                                    bool parked) = 0;
  // Whether a headless browser's pages are minimised now, whoever minimised them.
  virtual boost::asio::awaitable<Result<bool>> is_parked(const EnvironmentRecord& record) = 0;
  // A browser started by an earlier run of the application: what was kept over DevTools for it
  // ended with that run and is kept again.
  virtual boost::asio::awaitable<void> keep_adopted(const EnvironmentRecord& record,
                                                    const Observed& observed) = 0;
  // The dialogs waiting in the browsers' pages.
  virtual PageDialogs& dialogs() = 0;

  // Who is told of a browser whose keeper could not be mended.
  void when_unkept(UnkeptHandler handler) { unkept_ = std::move(handler); }

 protected:
  UnkeptHandler unkept_;
};

// Chromium on this machine: one per account's profile, recorded in `browsers()`. What lives as
// long as a browser runs in `tasks`; an account's exit is read from `proxies`.
class ChromiumHost final : public BrowserHost {
 public:
  ChromiumHost(Poisonable<SqliteStore>& store, TaskGroup& tasks, AccountProxies& proxies);

  boost::asio::awaitable<Observed> observe(const EnvironmentRecord& record) override;
  boost::asio::awaitable<Result<Started>> start(const EnvironmentRecord& record,
                                                StartPlan plan) override;
  boost::asio::awaitable<void> stop(const EnvironmentRecord& record) override;
  std::optional<std::uint32_t> bring_forward(const EnvironmentRecord& record,
                                             const Observed& observed) override;
  boost::asio::awaitable<Status> set_parked(const EnvironmentRecord& record, bool parked) override;
  boost::asio::awaitable<Result<bool>> is_parked(const EnvironmentRecord& record) override;
  boost::asio::awaitable<void> keep_adopted(const EnvironmentRecord& record,
                                            const Observed& observed) override;

  // The browsers this host started, by account.
  BrowserTable& browsers() { return browsers_; }
  // The dialogs waiting in the headless browsers, as their keepers tell them.
  PageDialogs& dialogs() override { return dialogs_; }

 private:
  Poisonable<SqliteStore>& store_;
  TaskGroup& tasks_;
  AccountProxies& proxies_;
  BrowserTable browsers_;
  PageDialogs dialogs_;
};

// The launch, its readiness, the face a headless start shows (and a window's kept for later),
// the keeper connection (in every form; a headless one tells its dialogs to `dialogs`) and the
// exit's credentials: one start of the account's browser.
boost::asio::awaitable<Result<Started>> start_browser(const EnvironmentRecord& record,
                                                      StartPlan plan,
                                                      Poisonable<SqliteStore>& store,
                                                      BrowserTable& browsers, TaskGroup& tasks,
                                                      AccountProxies& proxies, PageDialogs& dialogs,
                                                      const UnkeptHandler& unkept);

}  // namespace merxel
