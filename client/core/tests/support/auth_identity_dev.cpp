#include "support/auth_identity_dev.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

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
                        const RunOptions& options = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    if (value) env_text.push_back(key + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Standard input: a pipe holding `input` (small enough for the pipe's buffer), then its end.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (!options.input.empty()) {
    [[maybe_unused]] auto n = ::write(in[1], options.input.data(), options.input.size());
  }
  ::close(in[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

std::filesystem::path IdentityDev::binary() {
#ifdef MERXEL_IDENTITY_DEV_BIN
  return MERXEL_IDENTITY_DEV_BIN;
#else
  throw std::runtime_error("this test build does not know where merxel-identity-dev is");
#endif
}

IdentityDev::IdentityDev(Options options) {
  std::vector<std::string> args = {binary().string(), "--listen", "127.0.0.1:0", "--outbox",
                                   outbox().string()};
  if (options.access_ttl) {
    args.insert(args.end(), {"--access-ttl", std::to_string(options.access_ttl->count())});
  }
  if (options.refresh_ttl) {
    args.insert(args.end(), {"--refresh-ttl", std::to_string(options.refresh_ttl->count())});
  }
  pid_ = spawn_with_output(args, output());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = read_file(output());
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      const std::string prefix = "IDENTITY_URL=";
      if (out.compare(0, prefix.size(), prefix) == 0)
        url_ = out.substr(prefix.size(), nl - prefix.size());
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (url_.empty()) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
    throw std::runtime_error("merxel-identity-dev did not start: " + read_file(output()));
  }
}

IdentityDev::~IdentityDev() {
  ::kill(pid_, SIGTERM);
  reap(pid_, 5s);
}

std::string IdentityDev::latest_code(const std::string& email) const {
  std::istringstream lines(read_file(outbox()));
  std::string line, code;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("to", "") == email) code = j.value("code", "");
  }
  return code;
}

int run_and_wait(const std::vector<std::string>& argv, const std::filesystem::path& output,
                 std::chrono::milliseconds limit, const RunOptions& options) {
  return reap(spawn_with_output(argv, output, options), limit);
}

}  // namespace merxel::test
