#include "setup.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/hybrid_token_store.hpp"
#include "auth/identity_client.hpp"
#include "auth/instant.hpp"
#include "auth/settings.hpp"
#include "common/fs.hpp"
#include "event_catalogue.hpp"
#include "store/user_settings.hpp"

namespace merxel {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Each account's ownership check is bounded by the DevTools request time-out; past this bound
// start-up goes on and the rest are taken in behind it.
constexpr auto kAdoptBound = std::chrono::seconds(10);

}  // namespace

Result<fs::path> resolve_data_dir() {
  if (const char* dir = std::getenv("MERXEL_DATA_DIR"); dir && *dir) {
    return fs::absolute(dir);
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / kAppIdentifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return fail(AppError::plain(error_code::kNoDataDir, "无法确定应用数据目录: HOME 未设置"));
}

void install_logging() {
  auto logger = spdlog::stdout_logger_mt("merxel");
  spdlog::set_default_logger(logger);
  spdlog::level::level_enum level = spdlog::level::err;
  if (const char* v = std::getenv("MERXEL_LOG"); v && *v) {
    auto parsed = spdlog::level::from_str(v);
    // from_str answers "off" for any text it does not know; only honour a real "off".
    if (parsed != spdlog::level::off || std::string_view(v) == "off") level = parsed;
  }
  spdlog::set_level(level);
  spdlog::flush_on(spdlog::level::trace);
}

namespace {

std::unique_ptr<HealthMonitor> make_health_monitor(AppState& state) {
  auto interval = [&state]() -> std::chrono::milliseconds {
    std::int64_t seconds = 60;
    if (auto store = state.store.lock()) {
      if (auto v = read_setting(**store, kHealthIntervalKey)) seconds = *v;
    }
    return std::chrono::seconds(seconds);
  };
  auto notify = [&state](const HealthChange& change) { state.events.emit<event::Health>(change); };
  return std::make_unique<HealthMonitor>(
      state.store, state.environments,
      HealthMonitorOptions{.interval = interval,
                           .notify = notify,
                           .clock = [&state] { return state.clock(); },
                           .proxies = &state.proxies});
}

// Tells whoever waits for the taking-in that it is over, however its task ends.
struct AdoptionEnded {
  std::promise<void> ended;
  ~AdoptionEnded() { ended.set_value(); }
};

// A step of start-up that failed: what was being done, then the step's own error whole.
std::unexpected<AppError> failed_step(std::string_view doing, const AppError& error) {
  return fail(AppError::plain(error.code(), std::string(doing) + error.display()));
}

asio::awaitable<void> adopt_running(AppState& state, std::shared_ptr<AdoptionEnded> ended) {
  (void)ended;  // held by the task until it ends
  const auto ids = co_await state.environments.adopt_running();
  if (!ids.empty()) spdlog::info("{} running environments taken in", ids.size());
}

}  // namespace

Result<std::unique_ptr<AppState>> setup(boost::asio::thread_pool& runtime,
                                        const fs::path& data_dir) {
  auto store = SqliteStore::open(path_text(data_dir / "merxel.db"));
  if (!store) return failed_step("打开数据库失败: ", store.error());
  if (auto m = store->migrate(); !m) return failed_step("迁移失败: ", m.error());
  if (auto s = store->seed(); !s) return failed_step("初始化数据失败: ", s.error());

  auto client = IdentityClient::from_env();
  if (!client) return failed_step("初始化平台客户端失败: ", client.error());
  auto tokens = std::make_shared<HybridTokenStore>(data_dir / auth_settings::kTokenFileName);

  auto state = std::make_unique<AppState>(data_dir, std::move(*store), runtime.get_executor());
  state->auth = std::make_unique<AuthRuntime>(std::move(*client), std::move(tokens));
  // Browsers of the accounts' profiles that outlived the last run are running environments:
  // shown and stopped like the ones started now, never started a second time on their profile.
  auto adoption = std::make_shared<AdoptionEnded>();
  auto adopted = adoption->ended.get_future();
  state->tasks.spawn("taking in running environments", adopt_running(*state, std::move(adoption)));
  if (adopted.wait_for(kAdoptBound) != std::future_status::ready) {
    spdlog::warn("taking in running environments goes on after start-up");
  }
  state->budget = std::make_unique<MemoryBudget>(
      state->store, state->environments, state->tasks, [&state = *state](const BudgetStop& stop) {
        state.events.emit<event::Environment>({.account_id = stop.account_id, .budget = stop});
      });
  state->health = make_health_monitor(*state);
  state->dialog_notices = std::make_unique<DialogNotices>(
      state->browser_host.dialogs(), state->environments.viewing(), state->tasks,
      [health = state->health.get()](std::int64_t account_id, HealthKind kind, std::string note) {
        health->tell_news(account_id, kind, std::move(note));
      });
  state->browser_host.dialogs().set_listener([&state = *state](const DialogChange& change) {
    state.events.emit<event::Dialog>(change);
    state.dialog_notices->changed(change);
  });
  return state;
}

}  // namespace merxel
