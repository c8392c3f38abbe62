#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/launch.hpp"
#include "common/app_error.hpp"
#include "common/guarded.hpp"
#include "common/poison.hpp"

namespace merxel {

class SqliteStore;

// What an account's environment is started and looked at with, read from the store.
struct EnvironmentRecord {
  std::int64_t id = 0;
  std::string profile;
  std::optional<std::uint16_t> stored_port;
  std::string host;
  std::optional<std::string> home_host;
  std::string login_url;  // the platform's sign-in page, else its site
  std::string home_url;   // the platform's home page, else its site
  // What the account's browser is started with as "--proxy-server"; none without a proxy.
  std::optional<std::string> proxy_server;
  // In the trash: its browser may still be stopped, never started.
  bool deleted = false;
};

enum class ProfileNeed { Required, Optional };

// Without a profile directory: the plain `account.no_profile` error, when one is required.
Result<EnvironmentRecord> read_record(Poisonable<SqliteStore>& store, std::int64_t account_id,
                                      ProfileNeed profile);
// Keeps the port a started browser answers on.
Status save_port(Poisonable<SqliteStore>& store, std::int64_t account_id, std::uint16_t port);

// What answers for the account right now. `address` is set only when the browser is ours
// and one of its pages could be read.
struct Observed {
  bool ours = false;
  // The main process of the profile's browser, and what follows from its command line: read
  // from the processes whether or not the browser answers on its port.
  std::optional<std::uint32_t> pid;
  bool headless = false;
  bool app_window = false;
  // The "--proxy-server" the running browser was started with.
  std::optional<std::string> proxy_server;
  std::optional<std::string> address;
};

// Asks the stored port and the profile's processes.
boost::asio::awaitable<Observed> observe_environment(const EnvironmentRecord& record);

// The form the observed browser runs in.
BrowserForm form_of(const Observed& observed);
// Ours, alive and headless, whether or not its page could be read just now.
bool running_headless(const Observed& observed);
// Whether the running browser leaves by the account's exit: started with the account's
// "--proxy-server", or with none when the account has no proxy.
bool on_its_exit(const Observed& observed, const EnvironmentRecord& record);

// Where each account's page was last seen, so that a restart, a switch or a start after the
// budget stopped it comes back there.
class EnvironmentAddresses {
 public:
  // Only an address a start may be sent to is kept.
  void remember(std::int64_t account_id, const std::string& address);
  std::optional<std::string> last(std::int64_t account_id) const;
  // What a restart carries over: the page shown, else (blank, an error page, unreadable) where
  // the user last was, else the home page.
  std::string carried(const EnvironmentRecord& record, const std::optional<std::string>& shown);
  // Where a browser that does not run starts: the page the budget stopped it on, once, else
  // `fallback`.
  std::string resume(const EnvironmentRecord& record, const std::string& fallback);
  void resume_next_start(std::int64_t account_id);
  void started(std::int64_t account_id);

 private:
  mutable Mutex mutex_;
  std::map<std::int64_t, std::string> addresses_ MX_GUARDED_BY(mutex_);
  std::set<std::int64_t> resume_ MX_GUARDED_BY(mutex_);
};

}  // namespace merxel
