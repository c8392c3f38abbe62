/*
 * Builds a disposable application for fuzz targets and makes logged errors fatal. The constructor
 * creates a fresh directory, sets the environment, copies the permitted commands into its own
 * table and only then runs the setup step. Successful row-adding commands bump a counter shared
 * with their wrappers. The destructor takes the application down before its directory.
 */
#include "fuzz_app.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>

#include "app_state.hpp"
#include "application.hpp"
#include "fuzz_check.hpp"

namespace merxel::fuzz {

namespace {

class AbortOnError : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held. The level is tested here as well as on the logger,
  // so lines below error never abort.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < spdlog::level::err) return;
    // The payload is a view without a terminating zero, so its length is passed as the precision.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(msg.payload.size()), msg.payload.data());
    check(false, "a command logged an error");
  }
  void flush_() override {}
};

}  // namespace

void install_fuzz_logging() {
  auto logger = std::make_shared<spdlog::logger>("merxel-fuzz", std::make_shared<AbortOnError>());
  logger->set_level(spdlog::level::err);
  spdlog::set_default_logger(logger);
}

FuzzApp::FuzzApp() : additions_(std::make_shared<std::atomic<int>>(0)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-fuzz-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "a private temporary directory");
  // mkdtemp has replaced the X characters in place, so tmpl now holds the real name.
  data_dir_ = tmpl;
  ::setenv("MERXEL_DATA_DIR", data_dir_.c_str(), 1);
  // No command here reaches the identity service; should one ever do, it finds nothing.
  ::setenv("MX_PLATFORM_BASE_URL", "http://127.0.0.1:9", 1);
  const CommandTable all = build_command_table();
  for (std::string_view name : kOfflineCommands) {
    const Command* command = all.find(name);
    check(command != nullptr, "every offline command is registered");
    if (command->runs_on == RunsOn::Main) {
      MainBody body = command->main;
      if (name == "create_account" || name == "finish_login") {
        // The lambda shares ownership of the counter, so a copy of the command body can outlive
        // this object. Failed commands add nothing.
        body = [body, added = additions_](AppState& s, const Args& a) {
          Outcome out = body(s, a);
          if (out) ++*added;
          return out;
        };
      }
      table_.add_main(std::string(name), std::move(body));
    } else {
      table_.add_task(std::string(name), command->task);
    }
  }
  auto app = Application::create({.threads = 2, .commands = table_});
  if (!app) std::fprintf(stderr, "setup failed: %s\n", app.error().message().c_str());
  check(app.has_value(), "the setup step succeeds");
  app_ = std::move(*app);
}

AppState& FuzzApp::state() {
  return app_->state();
}

FuzzApp::~FuzzApp() {
  // Released explicitly because members are destroyed only after this body, when the directory
  // would already be gone.
  app_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(data_dir_, ignored);
}

}  // namespace merxel::fuzz
