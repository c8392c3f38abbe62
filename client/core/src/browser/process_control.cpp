#include "browser/process_control.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/guarded.hpp"
#include "os/process.hpp"
#include "os/window.hpp"

namespace merxel {

namespace {

namespace fs = std::filesystem;

// The arguments of a command line as /proc keeps it: separated by NUL bytes, or by blanks where
// the browser has rewritten a helper's title into one argument.
std::vector<std::string_view> arguments(std::string_view cmdline) {
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  const char separator = cmdline.find('\0') == std::string_view::npos ? ' ' : '\0';
  std::vector<std::string_view> args;
  for (std::size_t at = 0; at <= cmdline.size();) {
    auto end = cmdline.find(separator, at);
    if (end == std::string_view::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// A title the browser rewrote: blanks between the arguments, and at most one NUL, at its end.
bool is_retitled(std::string_view cmdline) {
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  return cmdline.find('\0') == std::string_view::npos;
}

// The path with every link resolved, as far as it exists; as written when it cannot be.
std::string canonical_dir(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal().string();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// What launched browsers turned out to run; kept for the life of the application.
struct RecordedExecutables {
  Mutex mutex;
  std::set<std::string> paths MX_GUARDED_BY(mutex);
};
RecordedExecutables& recorded_executables() {
  static RecordedExecutables recorded;
  return recorded;
}

// The executable of the process the profile's lock names, when that process is this user's
// and runs on the profile.
std::optional<std::string> lock_holder_executable(const std::string& canonical_profile) {
  const auto holder = singleton_lock_pid(canonical_profile);
  if (!holder || !owned_by_this_user(*holder)) return std::nullopt;
  auto cmdline = process_cmdline(*holder);
  if (!cmdline || !runs_on_profile(*holder, *cmdline, canonical_profile)) return std::nullopt;
  return process_executable(*holder);
}

// Whether the process runs a browser's executable. An editor or `sleep` whose arguments merely
// hold the switch does not.
bool runs_browser_executable(std::uint32_t pid, const std::string& canonical_profile) {
  const auto exe = process_executable(pid);
  if (!exe) return false;
  {
    auto& recorded = recorded_executables();
    MutexLock lock(recorded.mutex);
    if (recorded.paths.contains(*exe)) return true;
  }
  return lock_holder_executable(canonical_profile) == exe;
}

// Whether the process is a browser on the profile.
bool browser_on_profile(std::uint32_t pid, std::string_view cmdline,
                        const std::string& canonical_profile) {
  return runs_on_profile(pid, cmdline, canonical_profile) &&
         runs_browser_executable(pid, canonical_profile);
}

// Whether the process is a browser on the profile, read afresh: it is still this user's and
// its command line still names the profile.
bool still_on_profile(std::uint32_t pid, const std::string& canonical_profile) {
  auto cmdline = process_cmdline(pid);
  return cmdline && owned_by_this_user(pid) && browser_on_profile(pid, *cmdline, canonical_profile);
}

// Calls `f(pid, cmdline)` for each process of this user that runs on the profile.
template <typename F>
void for_each_profile_process(std::string_view profile_dir, F&& f) {
  if (profile_dir.empty()) return;
  const std::string canonical = canonical_profile_dir(profile_dir);
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : list_pids()) {
    if (pid == self || !owned_by_this_user(pid)) continue;
    auto cmdline = process_cmdline(pid);
    if (cmdline && browser_on_profile(pid, *cmdline, canonical)) f(pid, *cmdline);
  }
}

}  // namespace

std::optional<std::string> user_data_dir_switch(std::string_view cmdline) {
  constexpr std::string_view kSwitch = "--user-data-dir=";
  if (!is_retitled(cmdline)) {
    for (auto arg : arguments(cmdline)) {
      if (arg.starts_with(kSwitch)) return std::string(arg.substr(kSwitch.size()));
    }
    return std::nullopt;
  }
  // In a rewritten title a path may hold blanks: the value runs to the next switch.
  for (auto at = cmdline.find(kSwitch); at != std::string_view::npos;
       at = cmdline.find(kSwitch, at + 1)) {
    if (at != 0 && cmdline[at - 1] != ' ') continue;
    auto value = cmdline.substr(at + kSwitch.size());
    value = value.substr(0, value.find(" --"));
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> singleton_lock_pid(std::string_view profile_dir) {
  std::error_code ec;
  const std::string target = fs::read_symlink(fs::path(profile_dir) / "SingletonLock", ec).string();
  const auto dash = target.rfind('-');
  if (ec || dash == std::string::npos) return std::nullopt;
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) return std::nullopt;
  if (std::string_view(target).substr(0, dash) != host.data()) return std::nullopt;
  std::uint32_t pid = 0;
  const char* digits = target.data() + dash + 1;
  auto [end, parse_ec] = std::from_chars(digits, target.data() + target.size(), pid);
  if (parse_ec != std::errc() || end != target.data() + target.size() || pid == 0) {
    return std::nullopt;
  }
  return pid;
}

void record_browser_executable(std::string_view profile_dir) {
  auto exe = lock_holder_executable(canonical_profile_dir(profile_dir));
  if (!exe) return;
  auto& recorded = recorded_executables();
  MutexLock lock(recorded.mutex);
  recorded.paths.insert(std::move(*exe));
}

std::string canonical_profile_dir(std::string_view profile_dir) {
  return canonical_dir(fs::path(profile_dir));
}

bool runs_on_profile(std::uint32_t pid, std::string_view cmdline,
                     std::string_view canonical_profile) {
  if (canonical_profile.empty()) return false;
  if (is_retitled(cmdline)) {
    // A rewritten title does not mark where the path ends: it may hold blanks, and the start
    // address may follow it. The profile's own spelling, followed by a blank or the end, does.
    const std::string whole = "--user-data-dir=" + std::string(canonical_profile);
    for (auto at = cmdline.find(whole); at != std::string_view::npos;
         at = cmdline.find(whole, at + 1)) {
      const auto end = at + whole.size();
      const bool ends = end == cmdline.size() || cmdline[end] == ' ' || cmdline[end] == '\0';
      if ((at == 0 || cmdline[at - 1] == ' ') && ends) {
        return true;
      }
    }
  }
  auto dir = user_data_dir_switch(cmdline);
  if (!dir || dir->empty()) return false;
  fs::path path(*dir);
  if (path.is_relative()) {
    auto cwd = process_cwd(pid);
    if (!cwd) return false;
    path = fs::path(*cwd) / path;
  }
  return canonical_dir(path) == canonical_profile;
}

bool has_switch(std::string_view cmdline, std::string_view name) {
  for (auto arg : arguments(cmdline)) {
    if (arg.starts_with(name) && (arg.size() == name.size() || arg[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> switch_value(std::string_view cmdline, std::string_view name) {
  for (auto arg : arguments(cmdline)) {
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=') {
      return std::string(arg.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

bool is_headless(std::uint32_t pid) {
  auto cmdline = process_cmdline(pid);
  return cmdline && has_switch(*cmdline, "--headless");
}

std::vector<std::uint32_t> profile_processes(std::string_view profile_dir) {
  std::vector<std::uint32_t> pids;
  for_each_profile_process(profile_dir,
                           [&](std::uint32_t pid, const std::string&) { pids.push_back(pid); });
  return pids;
}

std::vector<ProcessLine> user_processes() {
  std::vector<ProcessLine> lines;
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (std::uint32_t pid : list_pids()) {
    if (pid == self || !owned_by_this_user(pid)) continue;
    if (auto cmdline = process_cmdline(pid)) lines.push_back({pid, std::move(*cmdline)});
  }
  return lines;
}

std::vector<ProcessLine> processes_of_profile(const std::vector<ProcessLine>& all,
                                              std::string_view profile_dir) {
  std::vector<ProcessLine> found;
  if (profile_dir.empty()) return found;
  const std::string canonical = canonical_profile_dir(profile_dir);
  for (const auto& line : all) {
    if (browser_on_profile(line.pid, line.cmdline, canonical)) found.push_back(line);
  }
  return found;
}

std::optional<std::uint32_t> main_process(const std::vector<ProcessLine>& profile) {
  for (const auto& line : profile) {
    if (!has_switch(line.cmdline, "--type")) return line.pid;
  }
  if (profile.empty()) return std::nullopt;
  return profile.front().pid;
}

std::optional<std::uint32_t> profile_pid(std::string_view profile_dir) {
  std::vector<ProcessLine> found;
  for_each_profile_process(profile_dir, [&](std::uint32_t pid, const std::string& cmdline) {
    found.push_back({pid, cmdline});
  });
  return main_process(found);
}

void signal_profile(std::string_view profile_dir, int signal) {
  if (profile_dir.empty()) return;
  const std::string canonical = canonical_profile_dir(profile_dir);
  // The scan's word is not enough: between it and the signal the process may have ended and
  // its id been taken by another, so each is checked again once pinned.
  for (auto pid : profile_processes(profile_dir)) {
    signal_process_if(pid, signal, [&] { return still_on_profile(pid, canonical); });
  }
}

void kill_profile(std::string_view profile_dir) {
  signal_profile(profile_dir, SIGTERM);
}

Status set_window_visible(std::uint32_t pid, bool visible) {
  if (auto shown = set_process_windows_visible(pid, visible); !shown) {
    return fail(AppError::browser(shown.error()));
  }
  return {};
}

}  // namespace merxel
