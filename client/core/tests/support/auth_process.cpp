/*
 * Starts programs without a shell and collects them through one bounded reaping routine, shared by
 * one-shot and background runs. Output goes to a file, so the child never blocks on an undrained
 * pipe and the text can be reread at any time, which is how waiting for a line works. A background
 * program's pid becomes -1 once reaped, so a second stop, such as the destructor's, signals
 * nothing.
 */
#include "support/auth_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace merxel::test {

namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn_with_output(const std::vector<std::string>& args, const std::filesystem::path& output,
                        const RunOptions& options) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Drops each inherited variable that the options name, whether to set or to remove it. With
    // HOME set to "/tmp/x" and LANG given no value, the child gets the new HOME once and no LANG.
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    if (value) env_text.push_back(key + "=" + *value);
  }
  // Pointers are taken only once env_text is complete, since a growing vector could move the
  // strings they point into.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard input: a pipe holding `input` (small enough for the pipe's buffer), then its end.
  int in[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 puts on descriptor 0
  // lacks the flag and stays open.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (!options.input.empty()) {
    [[maybe_unused]] auto n = ::write(in[1], options.input.data(), options.input.size());
  }
  ::close(in[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of descriptor 1. Sharing that open file gives both streams one write
  // position, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// Waits up to `limit` for `pid` to exit; kills it when it does not. Always reaps it.
int reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // waitpid returns 0 while the child still runs. An exit with status 3 gives 3, and death by a
    // signal gives -1.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

int run_and_wait(const std::vector<std::string>& argv, const std::filesystem::path& output,
                 std::chrono::milliseconds limit, const RunOptions& options) {
  return reap(spawn_with_output(argv, output, options), limit);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     std::filesystem::path output, const RunOptions& options)
    : pid_(spawn_with_output(argv, output, options)), output_(std::move(output)) {}

BackgroundProgram::~BackgroundProgram() {
  stop();
}

int BackgroundProgram::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  ::kill(pid_, SIGTERM);
  int rc = reap(pid_, grace);
  pid_ = -1;
  return rc;
}

std::string BackgroundProgram::output() const {
  return read_file(output_);
}

std::optional<std::string> BackgroundProgram::wait_for_line(const std::string& prefix,
                                                            std::chrono::milliseconds bound) const {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The file is read at least once, even with a bound of zero.
  do {
    std::istringstream lines(output());
    std::string line;
    // Only complete lines count: the last one may still be being written.
    while (std::getline(lines, line) && !lines.eof()) {
      // With the prefix "PORT=", the line "PORT=81" gives "81".
      if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace merxel::test
