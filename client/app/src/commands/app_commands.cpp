// `app_info`: what the running system really uses — data directory, database, schema version,
// where the session's tokens are kept, the browser found and the version. Read-only.
#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/keychain_token_store.hpp"
#include "auth/settings.hpp"
#include "browser/launch.hpp"
#include "commands/app_info.hpp"
#include "commands/command_table.hpp"
#include "common/blocking_pool.hpp"
#include "common/fs.hpp"

namespace merxel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

KeychainLook bounded_keychain_look(const std::function<KeychainLook()>& look,
                                   std::chrono::milliseconds bound) {
  // One look at a time: a keychain that hangs must not collect a thread per settings visit.
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return KeychainLook::Unknown;

  auto done = std::make_shared<std::promise<KeychainLook>>();
  auto answer = done->get_future();
  try {
    std::thread([look, done] {
      KeychainLook found = KeychainLook::Unreachable;
      try {
        found = look();
      } catch (...) {
        // an unexpected failure of the secret store reads as unreachable
      }
      running = false;
      done->set_value(found);
    }).detach();
  } catch (const std::system_error&) {
    running = false;
    return KeychainLook::Unknown;
  }
  if (answer.wait_for(bound) != std::future_status::ready) return KeychainLook::Unknown;
  return answer.get();
}

KeychainLook look_at_keychain_item() {
  KeychainTokenStore keychain;
  auto item = keychain.entry();
  if (!item) return KeychainLook::Unreachable;
  auto exists = secret_exists(*item);
  if (!exists) return KeychainLook::Unreachable;
  return *exists ? KeychainLook::Present : KeychainLook::Absent;
}

namespace {

constexpr std::chrono::seconds kKeychainBound{2};

Json size_of(const fs::path& file) {
  std::error_code ec;
  auto bytes = fs::file_size(file, ec);
  return ec ? Json(nullptr) : Json(bytes);
}

asio::awaitable<Outcome> app_info(AppState& state, Args) {
  // The same file the setup step opened.
  fs::path database = state.data_dir / "merxel.db";
  std::uint32_t schema = 0;
  {
    MERXEL_CO_TRY(auto store, state.store.lock());
    MERXEL_CO_TRY(schema, store->user_version());
  }

  fs::path token_file = state.data_dir / auth_settings::kTokenFileName;
  std::error_code ec;
  bool token_file_present = fs::is_regular_file(token_file, ec);

  // The look may wait for the keychain for the whole bound: never on the runtime's threads.
  KeychainLook keychain = co_await run_blocking(
      [] { return bounded_keychain_look(look_at_keychain_item, kKeychainBound); });
  auto browser = find_chromium();

  Json out = {
      {"data_dir", path_text(state.data_dir)},
      {"database_path", path_text(database)},
      {"database_bytes", size_of(database)},
      {"schema_version", schema},
      {"token_file_path", path_text(token_file)},
      {"token_file_present", token_file_present},
      {"keychain", name_of(keychain)},
      {"browser_path", browser ? Json(browser->path) : Json(nullptr)},
      {"browser_label", browser ? Json(browser->label) : Json(nullptr)},
      {"log_level", spdlog::level::to_string_view(spdlog::get_level()).data()},
      {"app_version", MERXEL_VERSION},
  };
  co_return out;
}

}  // namespace

void register_app_commands(CommandTable& table) {
  table.add_task("app_info", app_info);
}

}  // namespace merxel
