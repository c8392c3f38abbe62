#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_table.hpp"
#include "browser/environment_cost.hpp"
#include "browser/kept_pages.hpp"
#include "browser/launch.hpp"
#include "common/app_error.hpp"
#include "common/enum_names.hpp"
#include "common/guarded.hpp"
#include "common/poison.hpp"

namespace merxel {

class SqliteStore;
class AsyncMutex;
class Cdp;
struct Account;
struct BrowserFace;
struct ProxySettings;
struct SessionNeeds;

// Where an account's environment stands, as far as this application has seen it.
enum class EnvironmentState { Stopped, Starting, ReadyHeadless, ReadyHeaded, Stopping };
constexpr auto names_of(EnvironmentState) {
  return NameTable<EnvironmentState, 5>{{{EnvironmentState::Stopped, "stopped"},
                                         {EnvironmentState::Starting, "starting"},
                                         {EnvironmentState::ReadyHeadless, "ready_headless"},
                                         {EnvironmentState::ReadyHeaded, "ready_headed"},
                                         {EnvironmentState::Stopping, "stopping"}}};
}

// A browser window handed to the user: its process (0 when not known), DevTools port and the
// address it was opened on.
struct LaunchedWindow {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string url;
};

// Where an account's page is reached: its stored DevTools port, whether the browser answering
// there is this account's, and the platform hosts of its pages.
struct PageTarget {
  std::optional<std::uint16_t> port;
  bool ours = false;
  std::string host;
  std::optional<std::string> home_host;
  std::string profile;
};

// Whom a page is served to. A viewer (a picture, a screencast, input, the workspace) is someone
// looking at it now: the environment is noted as viewed, and a parked page is shown again first,
// so that what they get is a page that draws. A check (health, probes, sign-in status) changes
// neither.
enum class PageFor { Viewer, Check };

// What one running environment costs: its browser's main process, its form, memory summed over
// the profile's processes and the CPU share since the previous reading (the first reading: since
// the browser started; nothing when no time has passed).
struct EnvironmentUsage {
  std::int64_t account_id = 0;
  std::uint32_t pid = 0;
  bool headless = false;
  EnvironmentState state = EnvironmentState::Stopped;  // as this application has seen it
  std::uint32_t processes = 0;
  std::uint64_t rss_bytes = 0;
  std::uint64_t pss_bytes = 0;
  std::optional<double> cpu_share;
  // Minimised because nobody watches it: its page does not draw.
  bool parked = false;
};

// What a change of an account's exit may do to its running browser. A headless one restarts
// without asking; a visible window restarts only when the user agreed to it.
struct ProxyChangeOptions {
  bool restart_window = false;
};

// The one owner of every account's browser environment. All lifecycle operations on one
// account run one after another (a later call waits for the one under way); accounts are
// independent. A launch is done when the browser answers on its port and its page has
// committed a real address; a stop is done when no process of the profile is left. A stored
// port is used only once the browser answering there is known to be this account's.
class EnvironmentSupervisor {
 public:
  explicit EnvironmentSupervisor(Poisonable<SqliteStore>& store);
  ~EnvironmentSupervisor();
  EnvironmentSupervisor(const EnvironmentSupervisor&) = delete;
  EnvironmentSupervisor& operator=(const EnvironmentSupervisor&) = delete;

  // Makes sure the account's browser runs headless, on the page it showed; its port.
  boost::asio::awaitable<Result<std::uint16_t>> ensure_headless(std::int64_t account_id,
                                                                PageFor use);

  // Makes sure the account's browser is a visible window: a headless one restarts as an app
  // window on the same page, a headed one is shown, none starts on the home page.
  boost::asio::awaitable<Result<LaunchedWindow>> show_headed(std::int64_t account_id);

  // The sign-in window: a browser that does not run starts on the login page; a headless one
  // becomes visible on the same page; a headed one is reused as it is.
  boost::asio::awaitable<Result<LaunchedWindow>> open_login(std::int64_t account_id);

  // Stops the account's browser (the stored port is kept). Never fails.
  boost::asio::awaitable<void> stop(std::int64_t account_id);

  // Where the account's page is reached. A stored port that another browser or listener
  // answers on is not `ours`: to the caller it is an environment that does not run.
  boost::asio::awaitable<Result<PageTarget>> page_target(std::int64_t account_id, PageFor use);
  // The same from the store alone, without asking the browser (`ours` stays false).
  Result<PageTarget> stored_target(std::int64_t account_id);

  // The last address the account's page showed that may be carried across a restart.
  std::optional<std::string> last_address(std::int64_t account_id) const;
  EnvironmentState state(std::int64_t account_id) const;

  // Every account whose stored port answers with its own browser, with what it costs.
  boost::asio::awaitable<Result<std::vector<EnvironmentUsage>>> usage();

  // Takes in the browsers of the accounts' profiles that still run from an earlier run of the
  // application (their stored port answers with their own browser): their state becomes
  // ready, headless or headed as their main process was started. The accounts taken in.
  boost::asio::awaitable<std::vector<std::int64_t>> adopt_running();

  // Changes the account's exit with `apply` (a blocking store change, run off the runtime's
  // threads) and restarts a browser that runs on the old one by the switch's road: on the same
  // page, in the same form. A visible window the user has not agreed to restart fails the
  // change with `proxy.window_open` before anything is stored. The account as `apply` left it.
  boost::asio::awaitable<Result<merxel::Account>> change_proxy(
      std::int64_t account_id, std::function<Result<merxel::Account>()> apply,
      ProxyChangeOptions options);

  // A picture of the account's page for a viewer, on a connection kept for it while it is
  // watched (see KeptPages): "环境尚未启动" without a stored port, "没有可用的页面" when the
  // account's own browser does not answer there.
  boost::asio::awaitable<Result<std::string>> picture(std::int64_t account_id,
                                                      PictureOptions options);
  // Lets go of every kept page connection; they close on the executor of the pictures that
  // opened them, so this comes before that executor stops.
  void drop_kept_pages();
  // How many environments have a page connection kept for pictures now.
  std::size_t kept_pages() const { return kept_pages_.size(); }

  // Parks every headless environment nobody watches: none whose picture was asked for within
  // the watch window, none `watched` names (streamed). Headed windows are the user's and never
  // parked. A parked one is shown again when looked at. The page connections kept for pictures
  // of any environment without a picture in the watch window are let go. What was parked.
  boost::asio::awaitable<std::vector<std::int64_t>> park_unwatched(
      std::function<bool(std::int64_t)> watched);
  bool parked(std::int64_t account_id) const;
  // Pictures asked for within this window count as watched.
  void set_watch_window(std::chrono::milliseconds window);

  // While the environments' summed PSS is above `budget_bytes`, stops what
  // `choose_budget_stops` picks, `watched` naming the environments watched however long ago
  // their picture was asked for. A stopped one starts again on the page it showed. What was
  // stopped.
  boost::asio::awaitable<std::vector<BudgetStop>> enforce_memory_budget(
      std::uint64_t budget_bytes, std::function<bool(std::int64_t)> watched);

  // The browsers this application started, by account.
  BrowserTable& browsers() { return browsers_; }

  // Runs a task that lives as long as a browser (keeping a headless browser's face) among the
  // application's tasks, so that stopping the application ends it. Without one, such a task
  // runs detached on the caller's executor.
  using TaskSpawner = std::function<void(std::string name, boost::asio::awaitable<void> task)>;
  void set_task_spawner(TaskSpawner spawner);

  // Where an account's exit is read from, with its password: a blocking call, run off the
  // runtime's threads. Without one, browsers start without a proxy.
  using ProxySource = std::function<Result<std::optional<ProxySettings>>(std::int64_t account_id)>;
  void set_proxy_source(ProxySource source);

 private:
  struct Account;
  struct Observed;
  struct Started;
  enum class ProfileNeed { Required, Optional };

  AsyncMutex& lock_for(std::int64_t account_id);
  // What serving a page to a viewer does first (see PageFor).
  boost::asio::awaitable<void> mark_viewed(std::int64_t account_id);
  // Without a profile directory: the plain `account.no_profile` error, when one is required.
  Result<Account> read_account(std::int64_t account_id, ProfileNeed profile);
  boost::asio::awaitable<Observed> observe(const Account& account);
  boost::asio::awaitable<Result<Started>> start(const Account& account, const std::string& url,
                                                BrowserForm form);
  // The account's exit with its password, read through the proxy source.
  boost::asio::awaitable<Result<std::optional<ProxySettings>>> account_proxy(
      std::int64_t account_id);
  // A window's start also keeps what the window tells a site, for the headless starts after it.
  // With `needs`, the browser started blank: they are put on it over DevTools as soon as it
  // answers, and its page then sent to `address`.
  boost::asio::awaitable<Result<std::pair<std::uint16_t, std::string>>> until_ready(
      const Account& account, bool window, const SessionNeeds* needs = nullptr,
      const std::string& address = {});
  // Keeps `needs` on the account's browser at `port` while it runs (browser/session_keeper.hpp).
  boost::asio::awaitable<void> spawn_session_keeper(const Account& account, std::uint16_t port,
                                                    SessionNeeds needs, std::string first_address);
  boost::asio::awaitable<void> keep_window_face(Cdp& page);
  // What a headless start shows: the last window's of the installed browser version, else what
  // a window of it would show on this desktop; nothing when the browser names no version.
  boost::asio::awaitable<std::optional<BrowserFace>> headless_face();
  boost::asio::awaitable<void> stop_locked(const Account& account);
  // Stops the browser and starts it as `form` on the page it showed.
  boost::asio::awaitable<Result<LaunchedWindow>> restart(const Account& account,
                                                         const Observed& observed,
                                                         BrowserForm form);
  // The form the observed browser runs in.
  static BrowserForm form_of(const Observed& observed);
  // Ours, alive and headless, whether or not its page could be read just now.
  static bool running_headless(const Observed& observed);
  // What an adopted browser needs kept over DevTools again.
  boost::asio::awaitable<SessionNeeds> adopted_needs(const Account& account,
                                                     const Observed& observed);
  // Shows the windows of a headed browser that answers; its process id, when known.
  std::optional<std::uint32_t> bring_forward(const Account& account, const Observed& observed);
  // Stops whatever is left of the account's browser and opens a standard window on `url`.
  boost::asio::awaitable<Result<LaunchedWindow>> fresh_window(const Account& account,
                                                              const std::string& url);
  std::string carried_address(const Account& account, const std::optional<std::string>& shown);
  void remember(std::int64_t account_id, const std::string& address);
  void set_state(std::int64_t account_id, EnvironmentState state);
  // Where a browser that does not run starts: the page the budget stopped it on, once, else
  // `fallback`.
  std::string resume_address(const Account& account, const std::string& fallback);
  // The account's page is looked at now.
  void note_viewed(std::int64_t account_id);
  std::optional<std::chrono::steady_clock::time_point> last_viewed(std::int64_t account_id) const;
  // Stops the account for the budget unless its picture was asked for after `seen_at`.
  boost::asio::awaitable<bool> stop_for_budget(
      std::int64_t account_id, std::optional<std::chrono::steady_clock::time_point> seen_at);

  Poisonable<SqliteStore>& store_;
  BrowserTable browsers_;
  CpuMeter cpu_;
  KeptPages kept_pages_;
  mutable Mutex mutex_;  // never held across a wait
  std::map<std::int64_t, std::unique_ptr<AsyncMutex>> locks_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, std::string> addresses_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, EnvironmentState> states_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, std::chrono::steady_clock::time_point> viewed_at_ MX_GUARDED_BY(mutex_);
  // Stopped by the budget: the next start resumes the page.
  std::set<std::int64_t> resume_ MX_GUARDED_BY(mutex_);
  // Headless and minimised while nobody watches.
  std::set<std::int64_t> parked_ MX_GUARDED_BY(mutex_);
  std::chrono::milliseconds watch_window_ MX_GUARDED_BY(mutex_){10000};
  TaskSpawner spawner_ MX_GUARDED_BY(mutex_);
  ProxySource proxy_source_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
