#include "browser/environment_record.hpp"

#include <spdlog/spdlog.h>

#include "account/proxy.hpp"
#include "browser/ownership.hpp"
#include "browser/pages.hpp"
#include "browser/process_control.hpp"
#include "common/local_time.hpp"
#include "os/process.hpp"
#include "platform/platform.hpp"
#include "store/sqlite_store.hpp"

namespace merxel {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoProfile = "账号缺少隔离环境目录";

}  // namespace

Result<EnvironmentRecord> read_record(Poisonable<SqliteStore>& store, std::int64_t account_id,
                                      ProfileNeed profile) {
  MERXEL_TRY(auto locked, store.lock());
  MERXEL_TRY(auto account, locked->get_account(account_id));
  MERXEL_TRY(auto platform, locked->get_platform(account.platform_id));
  // An empty path is no directory: handed to the browser it would open the user's default
  // profile, and as a process pattern it would name every process.
  if (profile == ProfileNeed::Required &&
      (!account.profile_path || account.profile_path->empty())) {
    return fail(AppError::plain(error_code::kAccountNoProfile, kNoProfile));
  }
  return EnvironmentRecord{
      .id = account_id,
      .profile = account.profile_path.value_or(""),
      .stored_port = account.debug_port,
      .host = host_of(platform),
      .home_host = home_host_of(platform),
      .login_url = platform.login_url.value_or(platform.site_url),
      .home_url = platform.home_url.value_or(platform.site_url),
      .proxy_server =
          account.proxy ? std::optional(proxy_server_arg(*account.proxy)) : std::nullopt,
      .deleted = account.deleted_at.has_value(),
  };
}

Status save_port(Poisonable<SqliteStore>& store, std::int64_t account_id, std::uint16_t port) {
  MERXEL_TRY(auto locked, store.lock());
  return locked->set_debug_port(account_id, port);
}

asio::awaitable<Observed> observe_environment(const EnvironmentRecord& record) {
  Observed seen;
  if (record.profile.empty()) co_return seen;
  const auto began = std::chrono::steady_clock::now();
  // Read from the profile's processes, not from DevTools: a busy or frozen browser answers late
  // or not at all, and still runs on the exit it was started with.
  seen.pid = profile_pid(record.profile);
  if (const auto line = seen.pid ? process_cmdline(*seen.pid) : std::nullopt) {
    seen.headless = has_switch(*line, "--headless");
    seen.app_window = has_switch(*line, "--app");
    seen.proxy_server = switch_value(*line, "--proxy-server");
  }
  if (!record.stored_port) co_return seen;
  seen.ours = co_await is_our_browser(record.profile, *record.stored_port);
  if (!seen.ours) co_return seen;
  seen.address = co_await current_url(record.host, *record.stored_port);
  spdlog::debug("account {} observed in {} ms", record.id, elapsed_ms(began));
  co_return seen;
}

BrowserForm form_of(const Observed& observed) {
  if (observed.headless) return BrowserForm::Headless;
  return observed.app_window ? BrowserForm::AppWindow : BrowserForm::StandardWindow;
}

bool running_headless(const Observed& observed) {
  return observed.ours && observed.pid && observed.headless;
}

bool on_its_exit(const Observed& observed, const EnvironmentRecord& record) {
  return observed.proxy_server == record.proxy_server;
}

void EnvironmentAddresses::remember(std::int64_t account_id, const std::string& address) {
  if (!is_start_address(address)) return;
  MutexLock lock(mutex_);
  addresses_[account_id] = address;
}

std::optional<std::string> EnvironmentAddresses::last(std::int64_t account_id) const {
  MutexLock lock(mutex_);
  auto it = addresses_.find(account_id);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

std::string EnvironmentAddresses::carried(const EnvironmentRecord& record,
                                          const std::optional<std::string>& shown) {
  if (shown && is_start_address(*shown)) return *shown;
  return last(record.id).value_or(record.home_url);
}

std::string EnvironmentAddresses::resume(const EnvironmentRecord& record,
                                         const std::string& fallback) {
  {
    MutexLock lock(mutex_);
    if (!resume_.contains(record.id)) return fallback;
  }
  return last(record.id).value_or(fallback);
}

void EnvironmentAddresses::resume_next_start(std::int64_t account_id) {
  MutexLock lock(mutex_);
  resume_.insert(account_id);
}

void EnvironmentAddresses::started(std::int64_t account_id) {
  MutexLock lock(mutex_);
  resume_.erase(account_id);
}

}  // namespace merxel
