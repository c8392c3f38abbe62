/*
 * Checks what app_info answers against the app's own files, store and browser, and how
 * bounded_keychain_look treats a look that hangs or throws. The keychain tests depend on state
 * that outlasts a call: while one look hangs, later calls answer Unknown without starting another.
 * Tests that need a fresh look therefore ask repeatedly until the answer is something else or a
 * deadline passes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "browser/launch.hpp"
#include "commands/app_info.hpp"
#include "support/test_app.hpp"

namespace merxel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppInfo, AnswersWhatTheRunningSystemUses) {
  test::TestApp app;
  const fs::path dir = app.data_dir();
  auto info = app.call("app_info");
  ASSERT_TRUE(info) << info.error().message;

  EXPECT_EQ((*info)["data_dir"], dir.string());
  EXPECT_EQ((*info)["database_path"], (dir / "merxel.db").string());
  EXPECT_EQ((*info)["database_bytes"], fs::file_size(dir / "merxel.db"));
  EXPECT_GT((*info)["database_bytes"].get<std::uintmax_t>(), 0u);
  {
    // The inner scope gives the store's lock back before app_info is called again below.
    auto store = app.state().store.lock();
    ASSERT_TRUE(store);
    EXPECT_EQ((*info)["schema_version"], *(*store)->user_version());
  }
  EXPECT_GT((*info)["schema_version"].get<int>(), 0);
  EXPECT_EQ((*info)["token_file_path"], (dir / "identity-token.bin").string());
  // Absent at first, so the `true` at the end can only come from the file written in between.
  EXPECT_EQ((*info)["token_file_present"], false);
  EXPECT_EQ((*info)["app_version"], MERXEL_VERSION);
  EXPECT_FALSE((*info)["log_level"].get<std::string>().empty());

  auto browser = find_chromium();
  ASSERT_TRUE(browser) << "the tests run where Chromium is installed";
  EXPECT_EQ((*info)["browser_path"], browser->path);
  EXPECT_EQ((*info)["browser_label"], browser->label);

  // scripts/test-env gives the tests a session bus with an unlocked keyring.
  const std::string keychain = (*info)["keychain"];
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    EXPECT_TRUE(keychain == "present" || keychain == "absent") << keychain;
  } else {
    EXPECT_EQ(keychain, "unreachable");
  }

  // A token file written later is seen by the next call.
  std::ofstream(dir / "identity-token.bin") << "x";
  // The temporary ofstream is closed at the end of its own statement, so the file is complete
  // before this call.
  auto again = app.call("app_info");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["token_file_present"], true);
}

// A look the test releases when it wants.
struct HeldLook {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0};

  // Counts itself before it blocks, so the test can read `started` while the look still hangs.
  KeychainLook operator()() {
    ++started;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
    return KeychainLook::Present;
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(AppInfo, AKeychainThatDoesNotAnswerIsUnknownWithinTheBoundAndNotAskedTwice) {
  // Shared, because the look outlives the call that gave up on it: it still waits on `cv` after
  // that call has returned Unknown.
  auto held = std::make_shared<HeldLook>();
  auto look = [held] { return (*held)(); };

  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(bounded_keychain_look(look, 200ms), KeychainLook::Unknown);
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows the call waited its full 200 ms; the upper one that it did not wait for
  // the look, which cannot end before `release`.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);

  // Still hanging: the next visit answers at once and starts no second look.
  EXPECT_EQ(bounded_keychain_look(look, 5s), KeychainLook::Unknown);
  EXPECT_EQ(held->started.load(), 1);

  // Once the hanging look ends, looks run again.
  held->release();
  KeychainLook answer = KeychainLook::Unknown;
  // `release` only lets the hanging look go on; until its end has been noticed, a call may still
  // answer Unknown. So Unknown means "ask again" here, for at most 5 s.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       answer == KeychainLook::Unknown && std::chrono::steady_clock::now() < deadline;) {
    answer = bounded_keychain_look([] { return KeychainLook::Absent; }, 1s);
  }
  EXPECT_EQ(answer, KeychainLook::Absent);
}

TEST(AppInfo, AFailingLookReadsAsUnreachable) {
  auto throws = []() -> KeychainLook { throw std::runtime_error("secret service gone"); };
  KeychainLook answer = KeychainLook::Unknown;
  // Unknown is retried here too, so a look still winding down does not decide the result; the
  // exception must come out as an answer, not reach the caller.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       answer == KeychainLook::Unknown && std::chrono::steady_clock::now() < deadline;) {
    answer = bounded_keychain_look(throws, 1s);
  }
  EXPECT_EQ(answer, KeychainLook::Unreachable);
}

}  // namespace
}  // namespace merxel
