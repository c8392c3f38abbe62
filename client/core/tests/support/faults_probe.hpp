#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace merxel::test {

// What this process holds, looked at from /proc, for leak checks around a fault: every failure
// path must give back its descriptors and reap its children.

// A small file under /proc, read with plain calls: a stream would throw when the process is
// reaped between the opening and the read. Nothing when it is gone.
inline std::optional<std::string> read_proc(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The open descriptors of this process, each as "fd -> target", sorted.
inline std::vector<std::string> open_fds() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (std::stoi(e->d_name) == own) continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out.push_back(std::string(e->d_name) + " -> " +
                  (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

struct ChildProcess {
  pid_t pid;
  char state;  // 'Z' for a zombie
  std::string name;
};

// The processes whose parent is this process.
inline std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto read = read_proc(std::string("/proc/") + e->d_name + "/stat");
    if (!read) continue;
    const std::string& stat = *read;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read from the last ')'.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = '?';
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) {
      out.push_back({static_cast<pid_t>(std::stoi(e->d_name)), state,
                     stat.substr(open + 1, close - open - 1)});
    }
  }
  ::closedir(d);
  return out;
}

inline std::string describe(const std::vector<ChildProcess>& children) {
  std::string s;
  for (const auto& c : children) {
    s += std::to_string(c.pid) + " " + c.name + " (" + c.state + ")\n";
  }
  return s;
}

inline std::string describe(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace merxel::test
