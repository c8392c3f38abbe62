#include "support/test_app.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>
#include <future>

#include "dispatcher.hpp"
#include "setup.hpp"

namespace merxel::test {

std::string outcome_of(const Reply& reply) {
  return reply ? std::string("ok") : reply.error().message;
}

TestApp::TestApp(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {
  if (data_dir_.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "merxel-app-XXXXXX").string();
    data_dir_ = ::mkdtemp(tmpl.data());
    owns_dir_ = true;
  }
  ::setenv("MERXEL_DATA_DIR", data_dir_.c_str(), 1);
  runtime_ = std::make_unique<boost::asio::thread_pool>(2);
  auto state = setup(*runtime_);
  if (!state) {
    ADD_FAILURE() << "setup failed: " << state.error();
    throw std::runtime_error(state.error());
  }
  state_ = std::move(*state);
  table_ = build_command_table();
}

TestApp::~TestApp() {
  stop();
  state_.reset();
  if (owns_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

void TestApp::stop() {
  // The monitor's rounds never end by themselves; the runtime is joined once they have.
  if (state_ && state_->health) state_->health->stop();
  runtime_->join();
}

Reply TestApp::call(std::string_view name, nlohmann::json args, std::chrono::milliseconds bound) {
  Dispatcher dispatcher(*state_, table_);
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  dispatcher.dispatch(name, std::move(args), [promise, answered](Reply r) {
    // Each call is answered exactly once; a second answer is a bug worth failing on.
    EXPECT_EQ(answered->fetch_add(1), 0) << "command answered twice";
    if (*answered == 1) promise->set_value(std::move(r));
  });
  if (future.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "command `" << name << "` not answered within " << bound.count() << " ms";
    return std::unexpected(CommandError{CommandError::Kind::Failed, "test bound exceeded"});
  }
  return future.get();
}

}  // namespace merxel::test
