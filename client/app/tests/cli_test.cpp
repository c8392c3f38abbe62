/*
 * Starts the built executable as a child process and judges it from outside by exit code, standard
 * output and standard error. One helper does the spawning, reading and reaping; the tests vary
 * only arguments, environment and whether the child is stopped after its first line. Tests that
 * serve use a temporary data directory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program; the helper reads it to pass the current
// environment on.
extern char** environ;

namespace merxel {
namespace {

struct Run {
  // Stays -1 until the child is reaped. Death by a signal is stored as 128 plus its number, so
  // SIGTERM (15) would read 143.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the real executable with extra environment entries; when `first_line_only`, stops it
// (SIGTERM) once standard output has given its first line.
Run run_merxel(std::vector<std::string> args, std::vector<std::string> env = {},
               bool first_line_only = false) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(::pipe(out_pipe), 0);
  EXPECT_EQ(::pipe(err_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  args.insert(args.begin(), MERXEL_BIN);
  // These pointers lead into the strings of `args`, which must not change before the spawn.
  // posix_spawn needs the closing null pointer in both arrays.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Inherited entries go after the test's own, so a lookup that takes the first match finds the
  // test's value when a name occurs twice.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, MERXEL_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Run run;
  char c;
  // End of file comes only when every write end is closed, which is why the parent closed its own
  // copies above.
  while (::read(out_pipe[0], &c, 1) == 1) {
    run.out += c;
    if (first_line_only && c == '\n') {
      ::kill(pid, SIGTERM);
      break;
    }
  }
  char buf[4096];
  // Reads to end of file, so after a SIGTERM this also waits until the child has let go of its
  // standard error.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) run.err.append(buf, n);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(Cli, OptionsAndUsage) {
  auto version = run_merxel({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  auto help = run_merxel({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("merxel serve"), std::string::npos);
  auto bad = run_merxel({"--bogus"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("unknown option `--bogus`"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos);
  EXPECT_EQ(run_merxel({"serve", "--listen", "0.0.0.0:1"}).exit_code, 2);
}

TEST(Cli, ServePrintsItsAddressFirstAndUsesTheGivenToken) {
  test::TempDir dir;
  // Serving does not end by itself, so the helper has to stop the child after the first line.
  auto run = run_merxel(
      {"serve"}, {"MERXEL_DATA_DIR=" + dir.path().string(), "MERXEL_SERVE_TOKEN=abc123"}, true);
  EXPECT_TRUE(run.out.starts_with("MERXEL_URL=http://127.0.0.1:")) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("/#token=abc123\n")) << run.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "merxel.db"));
  // Zero after SIGTERM means the server caught the signal and left normally; an unhandled one
  // would give 143.
  EXPECT_EQ(run.exit_code, 0);
}

TEST(Cli, FailedSetupExitsWithItsMessage) {
  test::TempDir dir;
  // A directory where the database file should be: the data directory exists, the database
  // cannot be opened.
  std::filesystem::create_directories(dir.path() / "merxel.db");
  // Nothing stops this run: the child must give up by itself, or the reads would go on waiting.
  auto run = run_merxel({"serve"}, {"MERXEL_DATA_DIR=" + dir.path().string()});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(run.err.starts_with("打开数据库失败: 存储错误: ")) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace merxel
