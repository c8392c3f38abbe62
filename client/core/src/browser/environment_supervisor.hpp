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

#include "browser/browser_start.hpp"
#include "browser/environment_cost.hpp"
#include "browser/environment_record.hpp"
#include "browser/kept_pages.hpp"
#include "browser/viewing.hpp"
#include "common/app_error.hpp"
#include "common/enum_names.hpp"
#include "common/guarded.hpp"
#include "common/poison.hpp"

namespace merxel {

class SqliteStore;
class AsyncMutex;
struct Account;
struct IdentityProbe;
class TaskGroup;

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

// An account's page as `with_page` hands it over: where it is reached and the page connection
// the environment keeps for its viewers. Valid while the operation runs. While a dialog waits
// in the page, its scripts stop and most of DevTools gets no answer there: what needs the page
// is refused with `browser.dialog_open` at once rather than left to run into its bound.
class Page {
 public:
  Page(EnvironmentRecord record, KeptPages& kept, const PageDialogs& dialogs)
      : record_(std::move(record)), kept_(kept), dialogs_(dialogs) {}

  std::optional<std::uint16_t> port() const { return record_.stored_port; }
  const std::string& host() const { return record_.host; }
  const std::optional<std::string>& home_host() const { return record_.home_host; }
  const std::string& profile() const { return record_.profile; }
  // Whether the browser answering on the port is the account's; asked once.
  boost::asio::awaitable<bool> ours();
  bool dialog_waits() const;
  // The port of the account's own browser: "环境尚未启动" without one, "没有可用的页面" when
  // another browser or listener answers there, refused while a dialog waits.
  boost::asio::awaitable<Result<std::uint16_t>> answering();
  // Runs `act` on the kept page connection (see KeptPages::act), refused while a dialog
  // waits. An act that opens a dialog (a click on a button that asks) is done when the dialog
  // is told: the browser answers it only once the dialog has been.
  boost::asio::awaitable<Status> act(KeptPages::Act act);
  // A picture on the kept page connection (see KeptPages::picture); while a dialog waits, the
  // last one taken, else refused.
  boost::asio::awaitable<Result<std::string>> picture(PictureOptions options);
  // Ends the kept page connection, and with it the viewport lock a card's picture left there:
  // the browser lifts a connection's lock when the connection ends. Waits for nothing, so a
  // browser that does not answer holds no one up; the next use opens another.
  void let_go_of_kept();

 private:
  KeptPageTarget target() const;

  EnvironmentRecord record_;
  KeptPages& kept_;
  const PageDialogs& dialogs_;
  std::optional<bool> ours_;
};

// The one owner of every account's browser environment. All lifecycle operations on one
// account run one after another (a later call waits for the one under way); accounts are
// independent. A launch is done when the browser answers on its port and its page has
// committed a real address; a stop is done when no process of the profile is left. A stored
// port is used only once the browser answering there is known to be this account's.
class EnvironmentSupervisor {
 public:
  EnvironmentSupervisor(Poisonable<SqliteStore>& store, BrowserHost& host);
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

  // The one way to the account's page: runs `op` on it, starting nothing. A viewer marks it
  // viewed (and shows a parked one again) first. `op` runs outside the account's order, so a
  // look never waits behind a start; a stop, switch or restart meanwhile ends the kept page
  // connection, and an `op` that was under way fails with `browser.replaced` whatever it
  // found. The account's store errors come first.
  using PageOp = std::function<boost::asio::awaitable<Status>(Page& page)>;
  boost::asio::awaitable<Status> with_page(std::int64_t account_id, PageFor use, PageOp op);

  // The identity probe on the account's page as it runs (a headed login window stays headed);
  // when that cannot be read, on the browser made sure of headless.
  boost::asio::awaitable<Result<IdentityProbe>> probe(std::int64_t account_id);

  // A picture of the account's page for its card, on the connection kept for it while it is
  // watched (see KeptPages): the budget counts the account as watched, and a parked page stays
  // parked. "环境尚未启动" without a stored port, "没有可用的页面" when the account's own
  // browser does not answer there.
  boost::asio::awaitable<Result<std::string>> picture(std::int64_t account_id,
                                                      PictureOptions options);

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

  // Parks every headless environment nobody watches (see Viewing::unwatched). Headed windows
  // are the user's and never parked. The page connections kept for any environment without a
  // picture in the watch window are let go. What was parked.
  boost::asio::awaitable<std::vector<std::int64_t>> park_unwatched();
  // Parks every kParkingPeriod until `tasks` stop.
  void start_parking_watch(TaskGroup& tasks);

  // Stops a headless browser unless its page was served to a viewer after `seen_at`; the next
  // start resumes its page. Whether it was stopped.
  boost::asio::awaitable<bool> stop_unwatched(
      std::int64_t account_id, std::optional<std::chrono::steady_clock::time_point> seen_at);

  // Who looks at which environment.
  Viewing& viewing() { return viewing_; }
  // The dialogs that wait in the environments' pages.
  PageDialogs& dialogs() { return host_.dialogs(); }
  bool parked(std::int64_t account_id) const { return viewing_.parked(account_id); }
  void set_watch_window(std::chrono::milliseconds window) { viewing_.set_watch_window(window); }
  // How many environments have a page connection kept now.
  std::size_t kept_pages() const { return viewing_.kept_pages().size(); }
  // Lets go of every kept page connection; they close on the executor of the pictures that
  // opened them, so this comes before that executor stops.
  void drop_kept_pages() { viewing_.kept_pages().drop_all(); }

 private:
  AsyncMutex& lock_for(std::int64_t account_id);
  // What serving a page to a viewer does first (see PageFor).
  boost::asio::awaitable<void> mark_viewed(std::int64_t account_id);
  Result<EnvironmentRecord> read(std::int64_t account_id, ProfileNeed profile);
  boost::asio::awaitable<Observed> observe(const EnvironmentRecord& record);
  boost::asio::awaitable<Result<Started>> start(const EnvironmentRecord& record, std::string url,
                                                BrowserForm form);
  boost::asio::awaitable<void> stop_locked(const EnvironmentRecord& record);
  // Stops the browser and starts it as `form` on the page it showed.
  boost::asio::awaitable<Result<LaunchedWindow>> restart(const EnvironmentRecord& record,
                                                         const Observed& observed,
                                                         BrowserForm form);
  std::optional<std::uint32_t> bring_forward(const EnvironmentRecord& record,
                                             const Observed& observed);
  // A headless browser at `port` whose keeper could not be mended starts again on its page.
  boost::asio::awaitable<void> restart_unkept(std::int64_t account_id, std::uint16_t port);
  // Stops whatever is left of the account's browser and opens a standard window on `url`.
  boost::asio::awaitable<Result<LaunchedWindow>> fresh_window(const EnvironmentRecord& record,
                                                              const std::string& url);
  void set_state(std::int64_t account_id, EnvironmentState state);
  // Counts the browsers the account's page was handed over on: any start or stop moves on.
  std::uint64_t generation(std::int64_t account_id) const;
  bool parkable(std::int64_t account_id);
  // Books an adopted headless browser parked when its pages are minimised (an earlier run of
  // the application parked it), so that the first viewer shows it again.
  boost::asio::awaitable<void> book_parked(const EnvironmentRecord& record);

  Poisonable<SqliteStore>& store_;
  BrowserHost& host_;
  CpuMeter cpu_;
  EnvironmentAddresses addresses_;
  Viewing viewing_;
  mutable Mutex mutex_;  // never held across a wait
  std::map<std::int64_t, std::unique_ptr<AsyncMutex>> locks_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, EnvironmentState> states_ MX_GUARDED_BY(mutex_);
  std::map<std::int64_t, std::uint64_t> generations_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
