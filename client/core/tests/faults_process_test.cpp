// Processes that end while the application looks at them: a browser's helpers come and go
// all the time, and each switch of an environment scans every process's command line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "browser/process_control.hpp"
#include "os/process.hpp"
#include "os/process_usage.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A process reaped between the opening of its command line (or its memory figures) and the
// read makes the kernel fail the read. That is a process that is gone, not an error of the scan.
TEST(ProcessFaults, ScansTakeProcessesEndingMeanwhileAsGone) {
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<std::uint32_t> latest{0};
  std::thread churn([&] {
    while (!done) {
      auto child = spawn_process({"/bin/true"});
      if (!child) continue;
      ++started;
      latest = child->pid();
      for (auto until = SteadyClock::now() + 2s; !child->exited() && SteadyClock::now() < until;) {
        std::this_thread::yield();
      }
    }
  });
  int scans = 0;
  std::string failure;
  for (auto until = SteadyClock::now() + 3s; SteadyClock::now() < until && failure.empty();
       ++scans) {
    try {
      // Nothing names this profile: each scan reads every command line and finds nothing.
      if (auto pid = profile_pid("/no/such/profile")) failure = "found " + std::to_string(*pid);
      // The newest child is the one most likely ending right now.
      for (int i = 0; i < 200; ++i) {
        (void)process_cmdline(latest);
        // What an environment costs is read the same way, in the memory budget's checks.
        (void)process_memory(latest);
        (void)process_times(latest);
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  done = true;
  churn.join();
  EXPECT_EQ(failure, "") << "after " << scans << " scans and " << started << " processes";
  EXPECT_GT(started, 10);
}

}  // namespace
}  // namespace merxel
