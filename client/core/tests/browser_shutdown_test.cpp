#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "browser/browser_shutdown.hpp"
#include "browser/process_control.hpp"
#include "support/cdp_fake_devtools.hpp"
#include "support/cdp_run.hpp"
#include "support/stand_in_browser.hpp"
#include "support/temp_dir.hpp"

namespace merxel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::FakeDevTools;
using test::FakePeer;
using test::run_co;
using namespace std::chrono_literals;

// A process that stands for a browser of the profile: it takes `seconds` to finish and then
// writes `done`, as a browser writes its profile at the end of its shutdown.
// Until the child has become the program that names the profile: right after the spawn it may
// still be a copy of this process, which no profile scan would find.
void await_named(const ChildProcess& child, const std::string& profile) {
  for (int i = 0; i < 250; ++i) {
    auto mine = profile_processes(profile);
    if (std::find(mine.begin(), mine.end(), child.pid()) != mine.end()) return;
    std::this_thread::sleep_for(20ms);
  }
  throw std::runtime_error("the stand-in browser did not start");
}

ChildProcess fake_browser(const std::string& profile, double seconds, const fs::path& done) {
  auto child = spawn_process({"perl", "-e",
                              "select(undef, undef, undef, " + std::to_string(seconds) +
                                  "); open(my $f, '>', $ARGV[1]) or die",
                              "--", "--user-data-dir=" + profile, done.string()});
  if (!child) throw std::runtime_error(child.error());
  test::claim_profile(profile, child->pid());
  await_named(*child, profile);
  return std::move(*child);
}

void shut_down(BrowserTable& browsers, std::optional<std::uint16_t> port,
               const std::string& profile) {
  run_co([&]() -> asio::awaitable<bool> {
    co_await shutdown_browser(browsers, 7, port, profile);
    co_return true;
  }());
}

TEST(BrowserShutdown, PoliteCloseLetsTheBrowserFinishWritingItsProfile) {
  test::TempDir tmp;
  const std::string profile = (tmp / "profile").string();
  FakeDevTools fake;
  test::make_profile_browser(fake, profile);
  // The DevTools port goes quiet at once (no pages), the process needs a while longer.
  fake.set_json_list("[]");
  BrowserTable browsers;
  record_browser(browsers, 7, fake_browser(profile, 0.8, tmp / "done"));

  auto started = std::chrono::steady_clock::now();
  shut_down(browsers, fake.port(), profile);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(fs::exists(tmp / "done")) << "the browser was killed before it finished";
  ASSERT_FALSE(fake.received().empty());
  EXPECT_EQ(fake.received()[0], R"({"id":1,"method":"Browser.close","params":{}})");
  EXPECT_TRUE((*browsers.lock())->empty());
  EXPECT_FALSE(fs::exists(profile + "/DevToolsActivePort"));
}

// Each step has its bound: a browser that ignores the close gets SIGTERM, one that ignores
// SIGTERM too (busy, or frozen) gets SIGKILL; the lock file goes only once nothing is left.
TEST(BrowserShutdown, ABrowserThatIgnoresAStepIsEndedByTheNext) {
  struct Case {
    const char* what;
    const char* program;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"ignores the close", "sleep 30", 5s},
      {"ignores SIGTERM", "$SIG{TERM} = 'IGNORE'; sleep 30", 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const std::string profile = (tmp / "profile").string();
    FakeDevTools fake;
    test::make_profile_browser(fake, profile);
    BrowserTable browsers;
    auto child = spawn_process({"perl", "-e", c.program, "--", "--user-data-dir=" + profile});
    ASSERT_TRUE(child);
    test::claim_profile(profile, child->pid());
    await_named(*child, profile);
    const auto pid = child->pid();
    record_browser(browsers, 7, std::move(*child));
    std::atomic<bool> lock_went_early = false;
    std::atomic<bool> stop_watching = false;
    std::thread watch([&] {
      while (!stop_watching) {
        if (!fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")) &&
            process_cmdline(pid)) {
          lock_went_early = true;
        }
        std::this_thread::sleep_for(5ms);
      }
    });

    auto started = std::chrono::steady_clock::now();
    shut_down(browsers, fake.port(), profile);
    auto took = std::chrono::steady_clock::now() - started;
    stop_watching = true;
    watch.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.at_least + 5s);
    EXPECT_FALSE(lock_went_early) << "the lock was removed while the browser still ran";
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")));
    EXPECT_EQ(profile_processes(profile), std::vector<std::uint32_t>{});
  }
}

// Whatever answers on the stored port without being the profile's browser — a stale file's
// port now used by another browser, a stranger — is never asked to close.
TEST(BrowserShutdown, AListenerThatIsNotTheProfilesBrowserIsNotAskedToClose) {
  test::TempDir tmp;
  const std::string profile = (tmp / "profile").string();
  FakeDevTools fake;
  test::make_profile_browser(fake, profile);
  fake.set_json_version(R"({"webSocketDebuggerUrl":")" + fake.ws_url("/devtools/browser/Other") +
                        R"("})");
  BrowserTable browsers;
  auto untracked = fake_browser(profile, 30, tmp / "done");
  shut_down(browsers, fake.port(), profile);
  EXPECT_TRUE(fake.received().empty()) << fake.received()[0];
  for (int i = 0; i < 250 && !untracked.exited(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(untracked.exited());
}

TEST(BrowserShutdown, WithoutARecordTheProfilesProcessesAndLockGo) {
  for (bool poisoned : {false, true}) {
    test::TempDir tmp;
    const std::string profile = (tmp / "profile").string();
    auto untracked = fake_browser(profile, 30, tmp / "done");
    auto bystander = fake_browser(profile + "-2", 30, tmp / "done-2");

    BrowserTable browsers;
    if (poisoned) {
      try {
        auto guard = browsers.lock();
        throw std::runtime_error("a task failed while holding the table");
      } catch (const std::runtime_error&) {
      }
    }
    // Nothing answers on the stored port: the stop goes straight to the profile's processes.
    shut_down(browsers, std::nullopt, profile);
    for (int i = 0; i < 250 && !untracked.exited(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(untracked.exited()) << "poisoned: " << poisoned;
    EXPECT_FALSE(bystander.exited()) << "poisoned: " << poisoned;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")));
    bystander.kill();
  }
}

// The lock names the browser that holds it. One whose process lives on this machine belongs to a
// browser the scan did not find (started on another spelling of the path): it stays. Once that
// process has ended, the lock is stale and goes.
TEST(BrowserShutdown, ALockNamingALivingProcessOfThisMachineStays) {
  test::TempDir tmp;
  const std::string profile = (tmp / "profile").string();
  fs::create_directories(profile);
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  auto holder = spawn_process({"sleep", "30"});
  ASSERT_TRUE(holder);
  // The spawn returns once the child has left this process's memory, before its new program has
  // its arguments in place: until then its command line reads empty, as an ended process's does.
  for (int i = 0; i < 250 && !process_cmdline(holder->pid()); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(process_cmdline(holder->pid()));
  fs::create_symlink(std::string(host) + "-" + std::to_string(holder->pid()),
                     profile + "/SingletonLock");
  BrowserTable browsers;
  shut_down(browsers, std::nullopt, profile);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")));

  holder->kill();
  for (int i = 0; i < 250 && !holder->exited(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(holder->exited());
  shut_down(browsers, std::nullopt, profile);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(profile + "/SingletonLock")));
}

// Only the profile's browser is signalled: a process that merely names the profile's path (an
// editor, `tail` on its log), even under the browser's own switch, is left alone and does not
// hold the stop up.
TEST(BrowserShutdown, AProcessThatOnlyNamesTheProfileIsLeftAlone) {
  test::TempDir tmp;
  const std::string profile = (tmp / "profile").string();
  fs::create_directories(profile);
  std::ofstream(profile + "/chrome_debug.log") << "log\n";
  auto reader = spawn_process({"tail", "-f", profile + "/chrome_debug.log"});
  ASSERT_TRUE(reader);
  // `sleep` whose whole command line is the browser's switch: "--user-data-dir=<profile> 30".
  auto namesake =
      spawn_process({"bash", "-c", "exec -a \"$0\" sleep 30", "--user-data-dir=" + profile});
  ASSERT_TRUE(namesake);
  for (int i = 0; i < 250; ++i) {
    auto cmdline = process_cmdline(namesake->pid());
    if (cmdline && cmdline->starts_with("--user-data-dir=")) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(runs_on_profile(namesake->pid(), process_cmdline(namesake->pid()).value_or(""),
                              canonical_profile_dir(profile)));
  // Started on the profile through a link to it: still the profile's browser.
  fs::create_directory_symlink(tmp.path(), tmp / "link");
  auto linked = fake_browser((tmp / "link" / "profile").string(), 30, tmp / "done");
  BrowserTable browsers;
  const auto began = std::chrono::steady_clock::now();
  shut_down(browsers, std::nullopt, profile);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "the reader held the stop up";
  for (int i = 0; i < 250 && !linked.exited(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(linked.exited());
  EXPECT_FALSE(reader->exited());
  EXPECT_FALSE(namesake->exited());
  for (const auto& bystander : {&*reader, &*namesake}) {
    bystander->kill();
    for (int i = 0; i < 250 && !bystander->exited(); ++i) std::this_thread::sleep_for(20ms);
  }
}

}  // namespace
}  // namespace merxel
