#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "os/process.hpp"

namespace merxel::test {

// Keeps every core of the machine busy for the length of its scope, as a user's other work
// does: Debian's stress-ng, in a process group of its own so that its workers end with it.
// Its own time-out ends it should the test die without running the destructor.
class CpuLoad {
 public:
  explicit CpuLoad(std::chrono::seconds longest = std::chrono::seconds(300)) {
    auto child = spawn_process(
        {"stress-ng", "--cpu", "0", "--quiet", "--timeout", std::to_string(longest.count()) + "s"},
        SpawnOptions{.own_session = true, .output_path = "/dev/null"});
    if (!child) throw std::runtime_error("stress-ng did not start: " + child.error());
    child_.emplace(std::move(*child));
  }
  ~CpuLoad() {
    const auto group = static_cast<pid_t>(child_->pid());
    ::kill(-group, SIGKILL);
    for (int i = 0; i < 250 && ::kill(-group, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::optional<merxel::ChildProcess> child_;
};

}  // namespace merxel::test
