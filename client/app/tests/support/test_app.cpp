/*
 * Runs the whole application inside a test on one data directory and lets the test's thread issue
 * commands as if they were synchronous. The directory is put in the environment before the
 * application is created, since setup reads it from there. Commands, state access and stopping all
 * go through app_, which close() empties, so none of them may follow it.
 */
#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app_state.hpp"
#include "dispatcher.hpp"

namespace merxel::test {

std::string outcome_of(const Reply& reply) {
  return reply ? std::string("ok") : reply.error().message;
}

TestApp::TestApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  if (data_dir_.empty()) {
    // mkdtemp rewrites the X's in place, hence the mutable string. Ownership is recorded only on
    // this path, so a directory the caller passed in survives the destructor.
    std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-app-XXXXXX").string();
    data_dir_ = ::mkdtemp(tmpl.data());
    owns_dir_ = true;
  }
  ::setenv("MERXEL_DATA_DIR", data_dir_.c_str(), 1);
  auto app = Application::create({.threads = 2});
  if (!app) {
    ADD_FAILURE() << "setup failed: " << app.error().message();
    throw std::runtime_error(app.error().message());
  }
  app_ = std::move(*app);
  app_->start();
}

TestApp::~TestApp() {
  // The application goes before its directory, so nothing of it still uses the files being
  // removed. After close() this reset does nothing. A failed removal is swallowed through `ec`
  // rather than thrown from a destructor.
  app_.reset();
  if (owns_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

void TestApp::stop() {
  app_->stop();
}

void TestApp::close() {
  app_.reset();
}

AppState& TestApp::state() {
  return app_->state();
}

Dispatcher& TestApp::dispatcher() {
  return app_->dispatcher();
}

bool TestApp::task_ends(TaskGroup::Id id, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The task is checked before the clock, so one that has already ended gives true even with a
  // zero bound.
  while (state().tasks.running(id)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Reply TestApp::create_own_account(nlohmann::json args) {
  // Ids follow the highest one: a stand-in row there for as long as the account is made.
  const std::string base = std::to_string(static_cast<std::int64_t>(::getpid()) * 1000);
  // The store's lock lasts for one statement only and is not held while create_account runs.
  const auto run = [this](const std::string& sql) {
    auto store = state().store.lock();
    EXPECT_TRUE(store && (*store)->exec(sql)) << sql;
  };
  run("INSERT OR IGNORE INTO accounts (id, tenant_id, platform_id, label) VALUES (" + base +
      ", 0, 1, 'stand-in')");
  auto made = call("create_account", std::move(args));
  run("DELETE FROM accounts WHERE id = " + base + " AND label = 'stand-in'");
  return made;
}

Reply TestApp::call(std::string_view name, nlohmann::json args, std::chrono::milliseconds bound) {
  // Shared ownership, because after a timeout this function returns while the callback may still
  // be waiting to run.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  app_->dispatcher().dispatch(name, std::move(args), [promise, answered](Reply r) {
    // Each call is answered exactly once; a second answer is a bug worth failing on.
    EXPECT_EQ(answered->fetch_add(1), 0) << "command answered twice";
    // A repeated answer must not reach set_value, which throws on a promise that already has its
    // value.
    if (*answered == 1) promise->set_value(std::move(r));
  });
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "command `" << name << "` not answered within " << bound.count() << " ms";
    return std::unexpected(CommandError{CommandError::Kind::Failed, "test bound exceeded"});
  }
  return future.get();
}

}  // namespace merxel::test
