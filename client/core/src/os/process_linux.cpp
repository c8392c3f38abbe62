#include "os/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "common/guarded.hpp"

extern char** environ;

namespace merxel {

struct ChildProcess::State {
  pid_t pid = 0;
  int pidfd = -1;  // readable once the process has ended; -1 where the kernel has no pidfds
  Mutex mutex;
  bool reaped MX_GUARDED_BY(mutex) = false;

  ~State() {
    if (pidfd >= 0) ::close(pidfd);
  }

  // Collects the exit status when the process has ended. Runs under `mutex`, which is also
  // what `kill` holds, so a signal never reaches a recycled process id.
  bool try_reap_locked() MX_REQUIRES(mutex) {
    if (reaped) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }
};

namespace {

// One thread for the whole process that waits on every child started here and reaps each
// as soon as it ends. Browsers outlive the handles that started them (a table entry is
// replaced, the application forgets it), so reaping cannot be left to the handle's owner.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: the thread keeps running until the process ends.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void watch(std::shared_ptr<ChildProcess::State> child) {
    {
      MutexLock lock(mutex_);
      watched_.push_back(std::move(child));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

 private:
  Reaper() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::shared_ptr<ChildProcess::State>> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        MutexLock lock(mutex_);
        children = watched_;
      }
      fds.assign(1, pollfd{.fd = wake_fd_, .events = POLLIN, .revents = 0});
      // Without pidfds (old kernels) the children are looked at on a short period instead.
      int timeout_ms = -1;
      for (const auto& c : children) {
        if (c->pidfd >= 0) {
          fds.push_back(pollfd{.fd = c->pidfd, .events = POLLIN, .revents = 0});
        } else {
          timeout_ms = 200;
        }
      }
      if (wake_fd_ < 0) timeout_ms = 200;
      ::poll(fds.data(), fds.size(), timeout_ms);
      if (wake_fd_ >= 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
      std::vector<const ChildProcess::State*> done;
      for (const auto& c : children) {
        MutexLock lock(c->mutex);
        if (c->try_reap_locked()) done.push_back(c.get());
      }
      if (!done.empty()) {
        MutexLock lock(mutex_);
        std::erase_if(watched_, [&](const auto& c) {
          return std::find(done.begin(), done.end(), c.get()) != done.end();
        });
      }
      children.clear();
    }
  }

  Mutex mutex_;
  std::vector<std::shared_ptr<ChildProcess::State>> watched_ MX_GUARDED_BY(mutex_);
  int wake_fd_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

std::uint32_t ChildProcess::pid() const {
  return static_cast<std::uint32_t>(state_->pid);
}

bool ChildProcess::exited() const {
  MutexLock lock(state_->mutex);
  return state_->try_reap_locked();
}

void ChildProcess::kill() const {
  MutexLock lock(state_->mutex);
  if (!state_->try_reap_locked()) ::kill(state_->pid, SIGKILL);
}

namespace {

std::vector<std::string> child_environment(const std::vector<std::string>& drop_prefixes) {
  std::vector<std::string> kept;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    bool dropped = std::ranges::any_of(
        drop_prefixes, [&](const std::string& prefix) { return entry.starts_with(prefix); });
    if (!dropped) kept.emplace_back(entry);
  }
  return kept;
}

}  // namespace

std::expected<ChildProcess, std::string> spawn_process(const std::vector<std::string>& argv,
                                                       const SpawnOptions& options) {
  if (argv.empty()) return std::unexpected(std::string(std::strerror(EINVAL)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const auto env_strings = child_environment(options.drop_env_prefixes);
  std::vector<char*> env;
  for (const auto& e : env_strings) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Only the standard streams are passed on: a browser that outlives the application must
  // not keep its listening sockets or DevTools connections open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));

  auto state = std::make_shared<ChildProcess::State>();
  state->pid = pid;
  state->pidfd = open_pidfd(pid);
  Reaper::instance().watch(state);
  return ChildProcess(std::move(state));
}

std::optional<std::string> read_proc_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> process_cmdline(std::uint32_t pid) {
  auto text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::vector<std::uint32_t> list_pids() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool owned_by_this_user(std::uint32_t pid) {
  struct stat st {};
  const std::string path = "/proc/" + std::to_string(pid);
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
}

void signal_process(std::uint32_t pid, int signal) {
  if (pid > 0) ::kill(static_cast<pid_t>(pid), signal);
}

namespace {

// Where one of a process's /proc links points; nothing when it is gone or not readable.
std::optional<std::string> proc_link(std::uint32_t pid, const char* name) {
  const std::string link = "/proc/" + std::to_string(pid) + "/" + name;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) == target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

std::optional<std::string> process_cwd(std::uint32_t pid) {
  return proc_link(pid, "cwd");
}

std::optional<std::string> process_executable(std::uint32_t pid) {
  return proc_link(pid, "exe");
}

bool signal_process_if(std::uint32_t pid, int signal, const std::function<bool()>& still_it) {
  if (pid == 0) return false;
  const int pidfd = open_pidfd(static_cast<pid_t>(pid));
  if (pidfd < 0) {
    // Gone already, or a kernel without pidfds (before 5.3): there only the check guards.
    if (errno == ESRCH || !still_it()) return false;
    return ::kill(static_cast<pid_t>(pid), signal) == 0;
  }
  bool sent = false;
  // The pidfd stays readable-free while the process lives; what the check read was the pinned
  // process's only if it still lives afterwards.
  pollfd alive{.fd = pidfd, .events = POLLIN, .revents = 0};
  if (still_it() && ::poll(&alive, 1, 0) == 0) {
#ifdef SYS_pidfd_send_signal
    sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
#endif
  }
  ::close(pidfd);
  return sent;
}

}  // namespace merxel
