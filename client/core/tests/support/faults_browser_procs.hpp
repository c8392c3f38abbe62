#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/process_control.hpp"
#include "os/process.hpp"
#include "support/faults_probe.hpp"

namespace merxel::test {

// A browser's processes as the kernel shows them, for fault tests that freeze, kill and count
// them.

// The parent of a process and its state letter ('Z' for a zombie); nothing when it is gone.
inline std::optional<std::pair<std::uint32_t, char>> parent_and_state(std::uint32_t pid) {
  auto stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // pid (comm) state ppid ...; comm may hold blanks and parentheses.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  char state = '?';
  std::uint32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return std::pair(ppid, state);
}

// Children of this process that have ended and are not reaped.
inline std::vector<std::uint32_t> zombie_children() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : list_pids()) {
    auto s = parent_and_state(pid);
    if (s && s->first == self && s->second == 'Z') out.push_back(pid);
  }
  return out;
}

// Running (or stopped), neither gone nor a zombie.
inline bool alive(std::uint32_t pid) {
  auto s = parent_and_state(pid);
  return s && s->second != 'Z' && s->second != 'X';
}

// The process and all its descendants, the process first.
inline std::vector<std::uint32_t> process_tree(std::uint32_t root) {
  std::vector<std::uint32_t> tree{root};
  const auto all = list_pids();
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (std::uint32_t pid : all) {
      auto s = parent_and_state(pid);
      if (s && s->first == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// The figure of one smaps_rollup line ("Rss:", "Pss:"), read the plain way, in bytes; 0 when
// the line is missing. Tests check the product's own reading against it.
inline std::uint64_t rollup_bytes(const std::string& rollup, const std::string& label) {
  std::istringstream lines(rollup);
  for (std::string name; lines >> name;) {
    std::uint64_t kib = 0;
    if (name == label && lines >> kib) return kib * 1024;
    lines.ignore(1 << 12, '\n');
  }
  return 0;
}

// Every live process that runs on the profile.
inline std::vector<std::uint32_t> profile_processes(const std::string& profile) {
  std::vector<std::uint32_t> out;
  const std::string canonical = canonical_profile_dir(profile);
  for (std::uint32_t pid : list_pids()) {
    auto c = process_cmdline(pid);
    if (c && runs_on_profile(pid, *c, canonical) && alive(pid)) out.push_back(pid);
  }
  return out;
}

// The browsers of the profile: the roots of its process trees that are no helper (renderers,
// GPU, zygotes carry a "--type=" switch), run by the browser's own executable. Launch wrappers
// (shell scripts that exec the browser, and their subshells) and a browser's children between fork
// and exec carry the same command line for a moment; neither is another browser.
inline std::vector<std::uint32_t> profile_browsers(const std::string& profile) {
  const auto all = profile_processes(profile);
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : all) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    const auto name = exe.filename().string();
    if (ec || (name != "chromium" && name != "chrome")) continue;
    auto parent = parent_and_state(pid);
    if (parent && std::find(all.begin(), all.end(), parent->first) != all.end()) continue;
    auto c = process_cmdline(pid);
    if (c && c->find("--type=") == std::string::npos) out.push_back(pid);
  }
  return out;
}

// The renderers among a browser's processes: what runs its pages.
inline std::vector<std::uint32_t> renderers_of(std::uint32_t browser) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t pid : process_tree(browser)) {
    auto c = process_cmdline(pid);
    if (c && c->find("--type=renderer") != std::string::npos) out.push_back(pid);
  }
  return out;
}

// Waits (bounded) until none of the processes is alive; those still alive.
inline std::vector<std::uint32_t> await_gone(const std::vector<std::uint32_t>& pids,
                                             std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<std::uint32_t> left;
    for (auto pid : pids) {
      if (alive(pid)) left.push_back(pid);
    }
    if (left.empty() || std::chrono::steady_clock::now() >= until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Stops the processes (SIGSTOP) until `thaw` or the end of its scope, whatever ends the test.
class Frozen {
 public:
  explicit Frozen(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {
    for (auto pid : pids_) signal_process(pid, SIGSTOP);
  }
  ~Frozen() { thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  void thaw() {
    for (auto pid : pids_) signal_process(pid, SIGCONT);
    pids_.clear();
  }

 private:
  std::vector<std::uint32_t> pids_;
};

}  // namespace merxel::test
