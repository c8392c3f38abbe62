#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace merxel::test {

// Starts the window executable `bin` with `extra_env` ("NAME=value", taking precedence) ahead of
// this process's environment, its standard output and error going to `log` (created 0600).
// The pid, or 0 when it could not be started.
inline pid_t spawn_window(const char* bin, std::vector<std::string> extra_env,
                          const std::string& log) {
  std::vector<char*> envp;
  for (auto& e : extra_env) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string program = bin;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

}  // namespace merxel::test
