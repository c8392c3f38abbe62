#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merxel {

// A child process the application started. The handle reads the process id, kills the
// process and tells whether it has exited. Every child is watched from the moment it starts
// and reaped as soon as it exits, whether or not a handle still refers to it: dropping the
// handle neither stops the process nor leaves a zombie behind.
class ChildProcess {
 public:
  struct State;

  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  std::uint32_t pid() const;
  // True once the process has ended and been reaped.
  bool exited() const;
  // SIGKILL. Does nothing once the process has been reaped, because its id may already
  // belong to another process.
  void kill() const;

 private:
  std::shared_ptr<State> state_;
};

// How a child is set apart from the application. The defaults inherit everything but the
// application's own descriptors.
struct SpawnOptions {
  // A session (and process group) of its own: a Ctrl-C or hang-up meant for the application's
  // terminal does not reach it, so it can outlive the application.
  bool own_session = false;
  // Standard output and error go to this file (created 0600, emptied) instead of the
  // application's; standard input is /dev/null. Empty: inherited.
  std::string output_path;
  // Variables whose names start with one of these are left out of the child's environment.
  std::vector<std::string> drop_env_prefixes;
};

// Starts `argv[0]` (searched on PATH when it has no slash) with the given arguments, without
// a shell. The child gets no descriptor of the application beyond the standard streams
// (listening sockets, DevTools connections stay behind). Errors carry the operating system's
// text.
std::expected<ChildProcess, std::string> spawn_process(const std::vector<std::string>& argv,
                                                       const SpawnOptions& options = {});

// The whole text of a /proc file, read with plain calls: a process that ends between the open
// and the read makes the kernel fail the read, which a file stream would throw. Nothing when
// the file cannot be opened or read (the process is gone).
std::optional<std::string> read_proc_file(const std::string& path);

// The command line of a running process, arguments separated by NUL bytes as the kernel
// keeps them; nothing for a process that is gone, a zombie or not readable.
std::optional<std::string> process_cmdline(std::uint32_t pid);

// Ids of all processes, ascending.
std::vector<std::uint32_t> list_pids();

// Whether the process runs as this process's real user; false once it is gone.
bool owned_by_this_user(std::uint32_t pid);

// Sends `signal` to a process id that was not started through `spawn_process`, unchecked.
void signal_process(std::uint32_t pid, int signal);

// The working directory of a process; nothing when it is gone or not readable.
std::optional<std::string> process_cwd(std::uint32_t pid);

// The file the process runs (what it exec'd last, not a script that started it); nothing when
// it is gone or not readable.
std::optional<std::string> process_executable(std::uint32_t pid);

// Sends `signal` to a process id that was not started through `spawn_process`, only when
// `still_it()` holds. The process is pinned (a pidfd) before the check and signalled through
// the pin, so a process id that was reused after a scan never receives the signal. False when
// nothing was sent.
bool signal_process_if(std::uint32_t pid, int signal, const std::function<bool()>& still_it);

}  // namespace merxel
