#include "owned.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "browser/process_control.hpp"
#include "os/process.hpp"

namespace merxel::bench {

namespace {

// A process's state letter and parent, from /proc/<pid>/stat ("pid (comm) state ppid …"; the
// name may hold blanks and parentheses, so the fields are read after its last ')'). Nothing
// when it is gone.
struct ProcStat {
  char state = 0;
  std::uint32_t parent = 0;
};
std::optional<ProcStat> proc_stat(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %u", &state, &parent) != 2) return std::nullopt;
  return ProcStat{state, parent};
}

// Whether the process still holds anything: it exists and is no zombie. Its command line does
// not tell: a process inside `exec` reads as having none until its new program's arguments are
// in place, and that is the moment a benchmark's leftover is often caught in.
bool holds_anything(std::uint32_t pid) {
  const auto stat = proc_stat(pid);
  return stat && stat->state != 'Z';
}

// Whether a command line names the directory: its path, followed by the end of an argument, a
// blank or a '/' (a path under it), not by more of a longer name.
bool names_directory(std::string_view cmdline, std::string_view dir) {
  for (auto at = cmdline.find(dir); at != std::string_view::npos; at = cmdline.find(dir, at + 1)) {
    const auto end = at + dir.size();
    if (end == cmdline.size() || cmdline[end] == '\0' || cmdline[end] == ' ' ||
        cmdline[end] == '/') {
      return true;
    }
  }
  return false;
}

// What is left to end: every descendant of this process (orphans come back to it, as it is a
// subreaper) and every process of this user whose command line names the scratch directory —
// also one started on the run's behalf by a process outside it, which no descent reaches.
std::set<std::uint32_t> leftovers(const std::string& scratch) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::map<std::uint32_t, std::uint32_t> parents;
  for (auto pid : list_pids()) {
    if (const auto stat = proc_stat(pid)) parents[pid] = stat->parent;
  }
  std::set<std::uint32_t> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if ((parent == self || found.contains(parent)) && found.insert(pid).second) grew = true;
    }
  }
  for (const auto& line : user_processes()) {
    if (names_directory(line.cmdline, scratch)) found.insert(line.pid);
  }
  found.erase(self);
  return found;
}

void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends everything `leftovers` finds: asked politely first, killed after a grace, reaped, until
// nothing is left or the bound has passed. Zombies of other parents are not counted: they hold
// nothing but a process table entry.
bool end_leftovers(const std::string& scratch) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  const auto grace = started + 3s, bound = started + 20s;
  for (bool asked = false;;) {
    reap_all();
    auto left = leftovers(scratch);
    std::erase_if(left, [](std::uint32_t pid) { return !holds_anything(pid); });
    if (left.empty()) return true;
    if (!asked) {
      std::fprintf(stderr, "%s: ending %zu process(es) the run left behind\n",
                   program_invocation_short_name, left.size());
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= bound) return false;
    const bool hard = now >= grace;
    if (hard || !asked) {
      for (auto pid : left) signal_process(pid, hard ? SIGKILL : SIGTERM);
      asked = true;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Waits for the benchmark until the bound; its wait status, or nothing when the bound passed or
// the guard was asked to end (the signal's number in `ended_by`).
std::optional<int> wait_for(pid_t benchmark, std::chrono::seconds bound, int& ended_by) {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (pid_t pid; (pid = ::waitpid(-1, &ended_by, WNOHANG)) > 0;) {
      if (pid == benchmark) return ended_by;
    }
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      ended_by = 0;
      return std::nullopt;
    }
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left - s);
    timespec wait{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
    const int got = ::sigtimedwait(&wanted, nullptr, &wait);
    if (got == SIGTERM || got == SIGINT || got == SIGHUP) {
      ended_by = got;
      return std::nullopt;
    }
  }
}

}  // namespace

bool smoke() {
  const char* value = std::getenv("MERXEL_BENCH_SMOKE");
  return value && std::strcmp(value, "1") == 0;
}

void own_descendants(std::chrono::seconds bound, std::chrono::seconds smoke_bound) {
  const char* name = program_invocation_short_name;
  if (smoke()) bound = smoke_bound;
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "%s: cannot become a subreaper: %s\n", name, std::strerror(errno));
    std::exit(1);
  }
  std::string scratch = (std::filesystem::temp_directory_path() / "merxel-bench-XXXXXX").string();
  if (!::mkdtemp(scratch.data())) {
    std::fprintf(stderr, "%s: no scratch directory: %s\n", name, std::strerror(errno));
    std::exit(1);
  }
  // Signals the guard waits for are blocked before the fork, so none is lost in between; the
  // benchmark unblocks them again.
  sigset_t wanted, before;
  sigemptyset(&wanted);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
  ::sigprocmask(SIG_BLOCK, &wanted, &before);
  const pid_t guard = ::getpid();
  std::fflush(nullptr);
  const pid_t benchmark = ::fork();
  if (benchmark < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", name, std::strerror(errno));
    std::exit(1);
  }
  if (benchmark == 0) {
    // The benchmark: every data directory and profile it makes lands in the scratch
    // directory, which is how the guard knows the processes that belong to this run.
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard) std::_Exit(1);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    return;
  }

  int ended_by = 0;
  const auto status = wait_for(benchmark, bound, ended_by);
  int code = 0;
  if (!status) {
    if (ended_by)
      std::fprintf(stderr, "%s: asked to end (signal %d); ending the benchmark\n", name, ended_by);
    else
      std::fprintf(stderr, "%s: still running after its bound of %lld s; ending it\n", name,
                   static_cast<long long>(bound.count()));
    ::kill(benchmark, SIGKILL);
    code = ended_by ? 128 + ended_by : 124;
  } else if (WIFEXITED(*status)) {
    code = WEXITSTATUS(*status);
  } else {
    std::fprintf(stderr, "%s: ended by signal %d\n", name, WTERMSIG(*status));
    code = 128 + WTERMSIG(*status);
  }
  if (!end_leftovers(scratch)) {
    std::fprintf(stderr, "%s: processes of the run outlived SIGKILL\n", name);
    if (code == 0) code = 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace merxel::bench
