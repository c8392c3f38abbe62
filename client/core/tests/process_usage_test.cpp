#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "browser/environment_cost.hpp"
#include "os/process.hpp"
#include "os/process_usage.hpp"
#include "support/faults_browser_procs.hpp"

namespace merxel {
namespace {

using namespace std::chrono_literals;
using UsageClock = std::chrono::steady_clock;

// utime + stime and the age of a process, read the plain way: split after the last ')'.
std::pair<double, double> times_of(std::uint32_t pid) {
  const auto stat = test::read_proc("/proc/" + std::to_string(pid) + "/stat").value_or("");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{"", "", ""};  // fields 1 and 2 are before the cut
  for (std::string word; fields >> word;) f.push_back(word);
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double uptime = std::stod(test::read_proc("/proc/uptime").value_or("0"));
  return {(std::stod(f[14]) + std::stod(f[15])) / hz, uptime - std::stod(f[22]) / hz};
}

// A child that is killed and reaped with the test, however it ends.
struct ReapedChild {
  explicit ReapedChild(std::vector<std::string> argv) : process(*spawn_process(argv)) {}
  ~ReapedChild() { process.kill(); }
  ChildProcess process;
};

TEST(ProcessUsage, ParsersReadTheKernelsFormats) {
  const std::string rollup =
      "55d0c-7ffd [rollup]\nRss:               12348 kB\nPss:                4100 kB\n"
      "Pss_Anon:           900 kB\n";
  auto memory = parse_smaps_rollup(rollup);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->rss_bytes, 12348u * 1024);
  EXPECT_EQ(memory->pss_bytes, 4100u * 1024);
  EXPECT_FALSE(parse_smaps_rollup("Rss: 12 kB\nPss_Anon: 3 kB\n")) << "Pss_Anon is not Pss";

  struct Case {
    std::string name;  // what the kernel shows between the parentheses
    bool readable;
  };
  // Fields 3..22 with utime 250, stime 50 and a start at tick 1000.
  const std::string tail = " S 1 1 1 0 -1 0 0 0 0 0 250 50 0 0 20 0 1 0 1000 0 0";
  const Case cases[] = {{"chromium", true}, {"a b) S 9 9", true}, {"))", true}, {"", true}};
  for (const auto& c : cases) {
    auto times = parse_stat_times("42 (" + c.name + ")" + tail, 100, 30.0);
    ASSERT_EQ(times.has_value(), c.readable) << c.name;
    EXPECT_DOUBLE_EQ(times->cpu_seconds, 3.0) << c.name;
    EXPECT_DOUBLE_EQ(times->age_seconds, 20.0) << c.name;
  }
  EXPECT_FALSE(parse_stat_times("42 (cut) S 1 1", 100, 30.0));
  EXPECT_FALSE(parse_stat_times("no parentheses", 100, 30.0));
}

TEST(ProcessUsage, FiguresOfRealProcessesMatchProc) {
  ReapedChild idle({"sleep", "60"});
  ReapedChild busy({"sh", "-c", "while :; do :; done"});
  const auto idle_pid = idle.process.pid();
  const auto busy_pid = busy.process.pid();

  // An idle process's resident memory stops moving once it has loaded its program and
  // libraries. Its PSS never quite does: each shared page is divided among every process that
  // maps it, so the figure moves by a page or so whenever a process sharing the child's
  // libraries starts or ends, at any time on a busy machine. Ours is read between two plain
  // reads, taken once those agree; PSS may still have moved and come back in between.
  const auto rollup_path = "/proc/" + std::to_string(idle_pid) + "/smaps_rollup";
  std::optional<ProcessMemory> memory;
  std::string rollup;
  for (auto until = UsageClock::now() + 10s; UsageClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    const auto before = test::read_proc(rollup_path).value_or("");
    memory = process_memory(idle_pid);
    rollup = test::read_proc(rollup_path).value_or("");
    if (memory && test::rollup_bytes(before, "Rss:") == test::rollup_bytes(rollup, "Rss:") &&
        test::rollup_bytes(before, "Pss:") == test::rollup_bytes(rollup, "Pss:")) {
      break;
    }
  }
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->rss_bytes, test::rollup_bytes(rollup, "Rss:"));
  EXPECT_NEAR(static_cast<double>(memory->pss_bytes),
              static_cast<double>(test::rollup_bytes(rollup, "Pss:")), 32 * 1024.0);
  EXPECT_GT(memory->pss_bytes, 0u);
  EXPECT_LE(memory->pss_bytes, memory->rss_bytes);

  // The busy one's CPU time only grows: read ours first, then the plain way.
  for (auto until = UsageClock::now() + 20s; UsageClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (times_of(busy_pid).first >= 0.3) break;
  }
  auto times = process_times(busy_pid);
  ASSERT_TRUE(times);
  const auto [cpu, age] = times_of(busy_pid);
  EXPECT_GE(cpu, 0.3) << "the busy child got no CPU in 20 s";
  EXPECT_LE(times->cpu_seconds, cpu);
  EXPECT_GT(times->cpu_seconds, cpu - 0.5);
  EXPECT_NEAR(times->age_seconds, age, 0.5);

  EXPECT_FALSE(process_memory(0));
  EXPECT_FALSE(process_times(0));
}

TEST(ProcessUsage, CpuShareIsUseOverWallTimeAndStartsAfresh) {
  ReapedChild busy({"sh", "-c", "while :; do :; done"});
  const auto pid = busy.process.pid();
  auto cost_of = [&] {
    auto times = process_times(pid);
    EXPECT_TRUE(times);
    return ProfileCost{.processes = 1,
                       .cpu_seconds = times ? times->cpu_seconds : 0,
                       .age_seconds = times ? times->age_seconds : 0};
  };
  CpuMeter meter;
  auto first_cost = cost_of();
  const auto first_at = UsageClock::now();
  // The first reading covers the time since the process started.
  auto first = meter.share(7, pid, first_cost, first_at);
  if (first_cost.age_seconds > 0) {
    ASSERT_TRUE(first);
    EXPECT_NEAR(*first, first_cost.cpu_seconds / first_cost.age_seconds, 1e-9);
  }
  ProfileCost later;
  for (auto until = UsageClock::now() + 20s; UsageClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    later = cost_of();
    if (later.cpu_seconds >= first_cost.cpu_seconds + 0.3) break;
  }
  const auto later_at = UsageClock::now();
  auto share = meter.share(7, pid, later, later_at);
  ASSERT_TRUE(share);
  const double wall = std::chrono::duration<double>(later_at - first_at).count();
  EXPECT_NEAR(*share, (later.cpu_seconds - first_cost.cpu_seconds) / wall, 1e-9);
  EXPECT_GT(*share, 0.0);
  EXPECT_LE(*share, 1.05) << "one thread cannot use more than one core";

  // Another browser under the same key is read from its own start, never against the old one.
  ProfileCost fresh{.processes = 1, .cpu_seconds = 0.5, .age_seconds = 2.0};
  EXPECT_DOUBLE_EQ(*meter.share(7, pid + 1, fresh, later_at + 1s), 0.25);
  // Ended processes shrink the sum; the share is then none, not negative.
  ProfileCost shrunk{.processes = 1, .cpu_seconds = 0.1, .age_seconds = 3.0};
  EXPECT_DOUBLE_EQ(*meter.share(7, pid + 1, shrunk, later_at + 2s), 0.0);
}

}  // namespace
}  // namespace merxel
